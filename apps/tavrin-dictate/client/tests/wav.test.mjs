// readWav: the samples of a 16 kHz 16-bit mono PCM file, and a coded
// refusal of anything else, on small files built here and on a recording.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { readWav } from '../index.js';

function chunk(id, body) {
  const header = Buffer.alloc(8);
  header.write(id, 0, 'latin1');
  header.writeUInt32LE(body.length, 4);
  return Buffer.concat([header, body, Buffer.alloc(body.length & 1)]);
}

function fmt({ tag = 1, channels = 1, rate = 16000, bits = 16, align = (channels * bits) / 8, extensible }) {
  const body = Buffer.alloc(extensible === undefined ? 16 : 40);
  body.writeUInt16LE(tag, 0);
  body.writeUInt16LE(channels, 2);
  body.writeUInt32LE(rate, 4);
  body.writeUInt32LE(rate * align, 8);
  body.writeUInt16LE(align, 12);
  body.writeUInt16LE(bits, 14);
  if (extensible !== undefined) body.writeUInt16LE(extensible, 24); // the sub-format's encoding
  return chunk('fmt ', body);
}

const riff = (...chunks) => {
  const body = Buffer.concat([Buffer.from('WAVE'), ...chunks]);
  return Buffer.concat([Buffer.from('RIFF'), Buffer.from(new Uint32Array([body.length]).buffer), body]);
};

const samples = Buffer.from([0x01, 0x00, 0xff, 0xff, 0x00, 0x80]);

test('the samples of a 16 kHz 16-bit mono PCM file, wherever its data chunk lies', () => {
  const CASES = [
    ['the plain 44-byte layout', riff(fmt({}), chunk('data', samples))],
    ['after other chunks, one of odd length', riff(chunk('LIST', Buffer.from('odd')), fmt({}), chunk('fact', Buffer.alloc(4)), chunk('data', samples))],
    ['with a longer format chunk', riff(fmt({ extensible: 1, tag: 0xfffe }), chunk('data', samples))],
    ['followed by more chunks', riff(fmt({}), chunk('data', samples), chunk('LIST', Buffer.from('tail')))],
  ];
  for (const [name, file] of CASES) {
    const pcm = readWav(file);
    assert.ok(pcm.equals(samples), name);
    assert.equal(pcm.buffer, file.buffer, `${name}: a view, not a copy`);
  }
  const view = new Uint8Array(riff(fmt({}), chunk('data', samples)));
  assert.ok(readWav(view).equals(samples), 'any Uint8Array');
});

test('another format is refused with what it holds', () => {
  // [case, format chunk, what the message names]
  const CASES = [
    ['44.1 kHz stereo', fmt({ rate: 44100, channels: 2 }), /44100 Hz, 2 channel\(s\), 16-bit PCM/],
    ['8 kHz', fmt({ rate: 8000 }), /8000 Hz/],
    ['8-bit', fmt({ bits: 8 }), /8-bit PCM/],
    ['32-bit float', fmt({ tag: 3, bits: 32 }), /32-bit float/],
    ['mu-law', fmt({ tag: 7, bits: 8 }), /mu-law/],
    ['another encoding in 16-bit frames', fmt({ tag: 2 }), /16-bit format 0x2;/],
    ['extensible float', fmt({ tag: 0xfffe, bits: 32, extensible: 3 }), /float/],
    ['a wrong block size', fmt({ align: 4 }), /16-bit PCM; tavrin-dictate takes/],
  ];
  for (const [name, format, message] of CASES) {
    const check = (error) => {
      assert.equal(error.code, 'ERR_WAV_FORMAT');
      assert.match(error.message, message);
      assert.match(error.message, /takes 16000 Hz, 1 channel, 16-bit PCM$/);
      assert.equal(typeof error.format.sampleRate, 'number');
      return true;
    };
    assert.throws(() => readWav(riff(format, chunk('data', samples))), check, name);
  }
});

test('a file that is not well-formed RIFF/WAVE is refused', () => {
  const good = riff(fmt({}), chunk('data', samples));
  const CASES = [
    ['raw audio', samples],
    ['an empty file', Buffer.alloc(0)],
    ['RIFF of another kind', Buffer.concat([good.subarray(0, 8), Buffer.from('AVI '), good.subarray(12)])],
    ['no format chunk', riff(chunk('data', samples))],
    ['no data chunk', riff(fmt({}))],
    ['a data chunk cut short', good.subarray(0, good.length - 2)],
    ['a short format chunk', riff(chunk('fmt ', Buffer.alloc(14)), chunk('data', samples))],
    ['a chunk header cut short', Buffer.concat([riff(fmt({})), Buffer.from('dat')])],
  ];
  for (const [name, file] of CASES) {
    assert.throws(() => readWav(file), { code: 'ERR_WAV_HEADER', message: /^not audio tavrin-dictate can take: / }, name);
  }
  assert.throws(() => readWav('RIFF'), { code: 'ERR_DICTATE_ARGUMENT' });
});

test('a recording in the format is read whole', () => {
  const clip = '/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav';
  const file = fs.readFileSync(clip);
  const pcm = readWav(file);
  assert.equal(pcm.length, file.readUInt32LE(40));
  assert.equal(pcm.byteOffset - file.byteOffset, 44);
});
