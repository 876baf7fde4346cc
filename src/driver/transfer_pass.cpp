// Placeholder until the transfer passes land.
#include "driver/transfer_pass.h"
void RunTransferPass(TransferPassKind) {}
