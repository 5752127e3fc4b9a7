// Decodes TXT records with dns-txt: each argument is one record's bytes in hex; prints one JSON
// line per record, the [key, value] pairs in the order they stand.
'use strict'
const txt = require('dns-txt')()

for (const hex of process.argv.slice(2)) {
  const decoded = txt.decode(Buffer.from(hex, 'hex'))
  console.log(JSON.stringify(Object.entries(decoded)))
}
