// The command-line side shared by the stream digest scripts: timing a digest for the benchmarks
// and printing one RESULT line per recorded stream for the differential tests.
import { readFile } from 'node:fs/promises';
import { basename } from 'node:path';

// Prints "BENCH <ms> <bytes>": the mean of <rounds> runs of digest(bytes) after one warm-up run.
export async function bench(digest, file, rounds) {
  const bytes = await readFile(file);
  const count = Number(rounds ?? 1);
  await digest(bytes);
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) await digest(bytes);
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / count;
  process.stdout.write(`BENCH ${ms} ${bytes.length}\n`);
}

// Prints "RESULT <name> <json>" for each file, {"error": ...} where the digest throws.
export async function printResults(digest, files) {
  for (const file of files) {
    let result;
    try {
      result = await digest(await readFile(file));
    } catch (e) {
      result = { error: String(e?.message ?? e) };
    }
    process.stdout.write(`RESULT ${basename(file)} ${JSON.stringify(result)}\n`);
  }
}
