// node license.js EXPRESSION: parses the SPDX license expression and fails
// unless every license and exception in it is on the SPDX lists and none is
// deprecated. Run by .ci/docs/rpm-license.py, with the pinned lists installed.
'use strict';
const parse = require('spdx-expression-parse');
const licenses = new Set(require('spdx-license-ids'));
const deprecated = new Set(require('spdx-license-ids/deprecated'));
const exceptions = new Set(require('spdx-exceptions'));
const deprecatedExceptions = new Set(require('spdx-exceptions/deprecated'));

const expression = process.argv[2];
let tree;
try {
  tree = parse(expression);
} catch (error) {
  console.error(`not an SPDX expression: ${expression}: ${error.message}`);
  // The parser stops at the first word it does not know: name every one.
  for (const word of expression.split(/[\s()]+/).filter(Boolean)) {
    const id = word.replace(/\+$/, '');
    if (!['AND', 'OR', 'WITH'].includes(word) && !licenses.has(id) && !exceptions.has(id)
        && !deprecated.has(id) && !deprecatedExceptions.has(id) && !/^(DocumentRef|LicenseRef)-/.test(id)) {
      console.error(`${word} is on neither SPDX list`);
    }
  }
  process.exit(1);
}
const faults = [];
const seen = [];
(function walk(node) {
  if (node.conjunction) {
    walk(node.left);
    walk(node.right);
    return;
  }
  seen.push(node.license + (node.exception ? ` WITH ${node.exception}` : ''));
  if (!licenses.has(node.license)) {
    faults.push(deprecated.has(node.license) ? `${node.license} is deprecated`
      : `${node.license} is no SPDX license identifier`);
  }
  if (node.plus) faults.push(`${node.license}+ is deprecated: say -or-later`);
  if (node.exception && !exceptions.has(node.exception)) {
    faults.push(deprecatedExceptions.has(node.exception) ? `${node.exception} is deprecated`
      : `${node.exception} is no SPDX exception identifier`);
  }
})(tree);
if (faults.length) {
  for (const fault of faults) console.error(fault);
  process.exit(1);
}
console.log(`${seen.length} terms, each on the SPDX lists: ${seen.join('; ')}`);
