// Times @langchain/textsplitters' RecursiveCharacterTextSplitter (chunkSize 1000, chunkOverlap 100)
// on one file. Prints the best of three runs in seconds, timing only the splitting.
const fs = require("fs");
const { RecursiveCharacterTextSplitter } = require("@langchain/textsplitters");

async function main() {
  const text = fs.readFileSync(process.argv[2], "utf8");
  const splitter = new RecursiveCharacterTextSplitter({ chunkSize: 1000, chunkOverlap: 100 });
  let best = Infinity;
  let chunks = 0;
  for (let run = 0; run < 3; run++) {
    const start = process.hrtime.bigint();
    chunks = (await splitter.splitText(text)).length;
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(`${best} ${chunks}`);
}
main();
