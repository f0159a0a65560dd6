// Runs tsc (the command before "--") on the tampered modules (after it) and passes only when tsc
// refuses each module exactly at its unknown members, and nowhere else.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";

const args = process.argv.slice(2);
const split = args.indexOf("--");
const [command, ...options] = args.slice(0, split);
const files = args.slice(split + 1);

const run = spawnSync(command, [...options, ...files], { encoding: "utf8" });
const output = run.stdout + run.stderr;
const reported = new Map(files.map((f) => [f, new Set()]));
let failed = false;
for (const line of output.split("\n")) {
  const m = /^(.+?)\((\d+),\d+\): error TS\d+:/.exec(line);
  if (!m) continue;
  const file = files.find((f) => f.endsWith(m[1]) || m[1].endsWith(f));
  if (!file) {
    console.error(`unexpected error outside the tampered modules: ${line}`);
    failed = true;
    continue;
  }
  reported.get(file).add(Number(m[2]));
}
for (const file of files) {
  const expected = readFileSync(file, "utf8")
    .split("\n")
    .flatMap((text, i) => (/not_a_(member|reason)/.test(text) ? [i + 1] : []));
  const got = [...reported.get(file)].sort((a, b) => a - b);
  if (expected.length === 0 || JSON.stringify(expected) !== JSON.stringify(got)) {
    console.error(`${file}: tsc refused lines [${got}], the unknown members are on lines [${expected}]`);
    failed = true;
  }
}
if (failed) {
  console.error(output);
  process.exit(1);
}
console.log(`tsc refused every unknown member of ${files.length} modules`);
