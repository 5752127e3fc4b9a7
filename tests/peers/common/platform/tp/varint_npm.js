// The TLV extension's varints against npm's varint package (LEB128): the same bytes for the
// edge values and a spread of others.
const { execFileSync } = require("child_process");
let varint;
try {
  varint = require("varint");
} catch (e) {
  require("../../../../support/setup_skip.js").notInstalled("npm package varint");
}

const tool = process.argv[2];
const values = [0, 1, 127, 128, 255, 300, 16383, 16384, 65535, 65536, 2097151, 2097152, 2 ** 28 - 1, 2 ** 28,
                2 ** 31, 2 ** 32 - 1];
let seed = 20261217;
for (let i = 0; i < 40; i++) {
  seed = (seed * 1103515245 + 12345) % 2 ** 31;
  values.push((seed * 2) >>> 0);
}
const answers = execFileSync(tool, { input: values.map((v) => `varint ${v}\n`).join("") })
  .toString().trim().split("\n");
let bad = 0;
values.forEach((v, i) => {
  const want = Buffer.from(varint.encode(v)).toString("hex");
  if (answers[i] !== want) {
    bad++;
    console.log(`varint ${v}: ours ${answers[i]}, npm ${want}`);
  }
});
console.log(`${values.length - bad} passed, ${bad} failed`);
process.exit(bad ? 1 : 0);
