// A whisper model file for the real program's tests, which run a scripted whisper tool and never
// read the weights: the program reads the file's records (header, mel filters, vocabulary, tensor
// records) to tell a model from a file cut short, so those are real. The header has a tiny
// geometry and one tensor's payload (a hole, so the file costs no disk) fills the rest.
import { closeSync, ftruncateSync, openSync, writeSync } from 'node:fs';

const RECORDS_WITHOUT_NAME = 48 + 8 + 80 * 201 * 4 + 4 + 4 + 1 + 16;

export function writeWhisperModelFile(path: string, size: number): void {
  // The name's length puts the payload at a whole number of floats.
  const nameLength = 1 + ((size - RECORDS_WITHOUT_NAME - 1) % 4);
  const payload = size - RECORDS_WITHOUT_NAME - nameLength;
  if (payload <= 0) throw new Error(`a whisper model file needs more than ${RECORDS_WITHOUT_NAME + nameLength} bytes`);
  const bytes = Buffer.alloc(RECORDS_WITHOUT_NAME + nameLength);
  let at = 0;
  const put = (value: number) => {
    bytes.writeInt32LE(value, at);
    at += 4;
  };
  bytes.writeUInt32LE(0x67676d6c, at);
  at += 4;
  for (const value of [51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1]) put(value);
  put(80);
  put(201);
  at += 80 * 201 * 4; // the filters, zeros
  put(1); // one token
  put(1);
  bytes.write('a', at++);
  put(1); // one dimension
  put(nameLength);
  put(0); // 32-bit floats
  put(payload / 4);
  bytes.write('w'.repeat(nameLength), at);
  const file = openSync(path, 'w');
  try {
    writeSync(file, bytes);
    ftruncateSync(file, size);
  } finally {
    closeSync(file);
  }
}
