// driver/transfer_pass.h: the unshadowed and shadowed transfer passes over every face corner,
// each reading its cache file or computing and writing it.
#pragma once

enum TransferPassKind { PASS_UNSHADOWED, PASS_SHADOWED };

// Prints the pass's messages and progress, fills every used vertex's vector of this pass.
void RunTransferPass(TransferPassKind kind);
