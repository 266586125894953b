// node versions.js: the versions of the SPDX lists and of the parser installed
// beside this file (node_modules/), on one line. Run by .ci/docs/rpm-license.py.
'use strict';
console.log(['spdx-license-ids', 'spdx-exceptions', 'spdx-expression-parse']
  .map((name) => `${name} ${require(`./node_modules/${name}/package.json`).version}`).join(', '));
