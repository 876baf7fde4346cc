// Runs the Khronos glTF validator on one file: node validate_gltf.js VALIDATOR_DIR FILE
// Prints every message of the report, one per line, and ends with status 0 when the report
// holds no error, 1 when it does and 2 when the file or the validator cannot be read.
'use strict';
const fs = require('fs');
const path = require('path');

const [validatorDir, file] = process.argv.slice(2);
let validator;
try {
  validator = require(path.resolve(validatorDir, 'node_modules', 'gltf-validator'));
} catch (e) {
  // The suite's install of the validator leaves the reason here when it could not be made.
  let reason = '';
  try {
    reason = fs.readFileSync(path.join(validatorDir, 'install-failure.txt'), 'utf8').trim();
  } catch (ignored) {
  }
  if (reason) console.log(`the glTF validator could not be installed: ${reason}`);
  console.log(`cannot load the validator from ${validatorDir}: ${e.message}`);
  process.exit(2);
}
let bytes;
try {
  bytes = new Uint8Array(fs.readFileSync(file));
} catch (e) {
  console.log(`cannot read ${file}: ${e.message}`);
  process.exit(2);
}
// The export embeds its buffer, so any outside resource is a fault of the file.
const options = {
  uri: path.basename(file),
  externalResourceFunction: (uri) => Promise.reject(new Error(`outside resource ${uri}`)),
};
validator.validateBytes(bytes, options).then((report) => {
  for (const m of report.issues.messages) {
    console.log(`${['error', 'warning', 'info', 'hint'][m.severity]} ${m.code} ${m.pointer || ''}: ${m.message}`);
  }
  console.log(`errors ${report.issues.numErrors} warnings ${report.issues.numWarnings}`);
  process.exit(report.issues.numErrors === 0 ? 0 : 1);
}, (e) => {
  console.log(`validation failed: ${e}`);
  process.exit(2);
});
