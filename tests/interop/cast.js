// A control point nobody here wrote, run in the phone namespace: it finds
// the renderer over SSDP (node-ssdp), then casts and drives playback
// through upnp-mediarenderer-client. Prints one JSON line with what it saw.
// Usage: node cast.js <media url> <title>
'use strict';
const { Client } = require('node-ssdp');
const MediaRendererClient = require('upnp-mediarenderer-client');

const [mediaUrl, title] = process.argv.slice(2);
const deadline = setTimeout(() => fail('timed out'), 20000);

function fail(message) {
  console.log(JSON.stringify({ error: String(message) }));
  process.exit(1);
}

function step(fn) {
  return new Promise((resolve, reject) => fn((err, result) => (err ? reject(err) : resolve(result))));
}

function discover() {
  return new Promise((resolve) => {
    const ssdp = new Client();
    ssdp.on('response', (headers) => {
      if (headers.ST === 'urn:schemas-upnp-org:device:MediaRenderer:1') {
        ssdp.stop();
        resolve(headers.LOCATION);
      }
    });
    ssdp.search('urn:schemas-upnp-org:device:MediaRenderer:1');
  });
}

async function main() {
  const location = await discover();
  const client = new MediaRendererClient(location);
  const description = await step((cb) => client.getDeviceDescription(cb));
  await step((cb) => client.load(mediaUrl, { contentType: 'video/mp4', metadata: { title, type: 'video' } }, cb));
  await step((cb) => client.play(cb));
  const transport = await step((cb) => client.getTransportInfo(cb));
  const position = await step((cb) => client.getPosition(cb));
  const volumeBefore = await step((cb) => client.getVolume(cb));
  await step((cb) => client.setVolume(30, cb));
  const volumeAfter = await step((cb) => client.getVolume(cb));
  clearTimeout(deadline);
  console.log(JSON.stringify({
    location,
    friendlyName: description.friendlyName,
    deviceType: description.deviceType,
    transportState: transport.CurrentTransportState,
    position,
    volumeBefore,
    volumeAfter,
  }));
  process.exit(0);
}

main().catch(fail);
