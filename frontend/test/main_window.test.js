// The main window page in headless Chromium with a stand-in for the shell's
// bridge and a fake clock: start-up, busy actions, toasts, the hidden
// downloads switch, the device name, removals, the update flow, the player
// hand-off, the views and their texts, thumbnails, scrolling, the narrow
// layout and the demo mode.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { downloadTask, MainPages, mediaItem, snap, START } from './support/main_page.js';

const pages = new MainPages();
before(() => pages.start());
after(() => pages.stop());

async function withPage(options, body) {
  const view = await pages.open(options);
  try {
    await body(view);
    assert.deepEqual(view.errors, [], 'the page raised no script error');
  } finally {
    await view.close();
  }
}

const withDownloads = ({ settings = {}, ...fields } = {}) => snap({ settings: { downloadsEnabled: true, ...settings }, ...fields });
const created = (view) => view.calls((c) => c.cmd === 'plugin:webview|create_webview_window');

describe('start-up and busy actions', () => {
  test('the page listens, reads the update context and the state, then starts the receiver under the busy pill', async () => {
    const done = downloadTask('t1', mediaItem('a'), { status: 'completed' });
    await withPage({ state: snap({ downloads: [done] }), replies: { start_receiver: { hold: true } } }, async (view) => {
      const listens = await view.calls((c) => c.cmd === 'plugin:event|listen');
      assert.deepEqual(listens.map((c) => [c.args.event, c.args.target]), [['mirava-state', { kind: 'Any' }], ['mirava-play', { kind: 'Any' }]]);
      assert.deepEqual(await view.commands(), ['get_update_context', 'get_app_state', 'start_receiver']);
      assert.equal(await view.text('.busy-pill'), 'Starting receiver');
      await view.release('start_receiver', { state: true });
      assert.equal(await view.count('.busy-pill'), 0);
      // Downloads that completed before the page opened raise no notice.
      assert.equal(await view.count('.toast'), 0);
      assert.equal(await view.count('.error-banner'), 0);
    });
  });

  test('replies decide whether the state is fetched again, and failures show the core\'s text', async () => {
    const cases = [
      { name: 'no reply', reply: { ok: null }, refetch: true, banner: null },
      { name: 'a snapshot', reply: { state: true }, refetch: false, banner: null },
      { name: 'a rejection', reply: { err: 'Unable to locate a download directory.' }, refetch: true, banner: 'Unable to locate a download directory.' },
      { name: 'a rejection and a failed refresh', reply: { err: 'first' }, refresh: { err: 'second' }, refetch: true, banner: 'second' },
    ];
    for (const c of cases) {
      const state = withDownloads({ downloads: [downloadTask('t', mediaItem('a'), { status: 'completed', downloadedSize: 5 })] });
      await withPage({ state, query: '' }, async (view) => {
        await view.click('[data-tab="downloads"]');
        await view.setReplies({ open_download_directory: c.reply, ...(c.refresh ? { get_app_state: c.refresh } : {}) });
        await view.clearCalls();
        await view.click('[data-action="open-download-dir"]');
        assert.deepEqual(await view.commands(), c.refetch ? ['open_download_directory', 'get_app_state'] : ['open_download_directory'], c.name);
        assert.equal(await view.text('.error-banner'), c.banner, c.name);
        assert.equal(await view.count('.busy-pill'), 0, c.name);
      });
    }
  });

  test('a failed receiver start leaves the stopped card, whose Restart Receiver runs restart_receiver', async () => {
    const stopped = snap({ service: { isRunning: false, deviceIp: '', httpPort: null, message: 'Service Stopped' } });
    await withPage({ state: stopped, replies: { start_receiver: { err: 'No LAN IPv4 address was found.' }, restart_receiver: { hold: true } } }, async (view) => {
      assert.equal(await view.text('.error-banner'), 'No LAN IPv4 address was found.');
      assert.equal(await view.text('.empty-card h2'), 'Receiver stopped');
      assert.equal(await view.text('.empty-card p'), 'Restart the receiver to accept casts.');
      await view.click('.empty-card button.plain-link.accent[data-action="restart"]');
      assert.equal(await view.text('.busy-pill'), 'Restarting receiver');
      assert.equal(await view.count('.error-banner'), 0);
      await view.setState(snap());
      await view.release('restart_receiver', { state: true });
      assert.equal(await view.text('.usage-guide h2'), 'Usage Guide');
    });
  });
});

describe('toasts', () => {
  test('a task turning completed raises one toast that hides 2000 ms after the last one started', async () => {
    const item = mediaItem('a');
    const running = (id) => downloadTask(id, item, { status: 'downloading' });
    const complete = (id) => downloadTask(id, item, { status: 'completed', downloadedSize: 10 });
    await withPage({ state: withDownloads({ downloads: [running('t1'), running('t2'), complete('t3')] }) }, async (view) => {
      // A task first seen completed raises nothing.
      await view.emit('mirava-state', withDownloads({ downloads: [running('t1'), running('t2'), complete('t3'), complete('t4')] }));
      assert.equal(await view.count('.toast'), 0);
      await view.emit('mirava-state', withDownloads({ downloads: [complete('t1'), complete('t2'), complete('t3'), complete('t4')] }));
      assert.equal(await view.text('.toast.success .toast-message'), 'Download complete');
      assert.equal(await view.count('.toast-overlay[role="status"][aria-live="polite"]'), 1);
      await view.runFor(1500);
      // Staying completed raises nothing more; a new toast restarts the count.
      await view.emit('mirava-state', withDownloads({ downloads: [complete('t1'), running('t2')] }));
      await view.emit('mirava-state', withDownloads({ downloads: [complete('t1'), complete('t2')] }));
      await view.runFor(1999);
      assert.equal(await view.count('.toast'), 1);
      await view.runFor(1);
      assert.equal(await view.count('.toast'), 0);
    });
  });
});

describe('the hidden downloads switch', () => {
  const clickCast = (view) => view.click('[data-tab="cast"]');
  const enables = (view) => view.calls((c) => c.cmd === 'set_downloads_enabled');

  test('eleven clicks 1000 ms apart enable downloads on the eleventh; a 1001 ms gap starts a new streak', async () => {
    await withPage({ replies: { set_downloads_enabled: { ok: withDownloads() } } }, async (view) => {
      await clickCast(view);
      await view.runFor(1001);
      for (let i = 0; i < 10; i++) {
        await clickCast(view);
        await view.runFor(1000);
      }
      assert.equal((await enables(view)).length, 0, 'the streak restarted after the long gap');
      await clickCast(view);
      const sent = await enables(view);
      assert.deepEqual(sent.map((c) => c.args), [{ enabled: true }]);
      assert.equal(await view.text('.toast.success .toast-message'), 'Downloads enabled');
      assert.equal(await view.count('[data-tab="downloads"]'), 1);
      assert.equal(await view.count('.brand-name.feature-enabled'), 1);
      // With the feature on, clicks only clear the streak.
      for (let i = 0; i < 12; i++) {
        await clickCast(view);
        await view.runFor(900);
      }
      assert.equal((await enables(view)).length, 1);
    });
  });

  test('a failed request shows no toast and needs a whole new streak', async () => {
    await withPage({ replies: { set_downloads_enabled: { err: 'Disk full.' } } }, async (view) => {
      for (let i = 0; i < 11; i++) {
        await clickCast(view);
        if (i < 10) await view.runFor(1000);
      }
      assert.equal((await enables(view)).length, 1);
      assert.equal(await view.text('.error-banner'), 'Disk full.');
      assert.equal(await view.count('.toast'), 0);
      await view.runFor(1000);
      await clickCast(view);
      assert.equal((await enables(view)).length, 1);
    });
  });
});

describe('the device name', () => {
  for (const running of [false, true]) {
    test(`saving a new name ${running ? 'restarts the running receiver' : 'sends no restart while the receiver is stopped'}`, async () => {
      const state = snap({ service: { isRunning: running } });
      const renamed = snap({ settings: { deviceName: 'Den' }, service: { isRunning: running } });
      const restarted = snap({ settings: { deviceName: 'Den (restarted)' } });
      await withPage({ state, replies: { start_receiver: { ok: state }, set_device_name: { ok: renamed }, restart_receiver: { ok: restarted } } }, async (view) => {
        await view.clearCalls();
        await view.click('[data-action="edit-device"]');
        assert.equal(await view.attr('input.device-input[data-device-name]', 'value'), 'Mirava-TEST');
        await view.page.fill('[data-device-name]', '  Den  ');
        await view.page.press('[data-device-name]', 'Enter');
        await view.settle();
        const calls = await view.calls((c) => !c.cmd.startsWith('plugin:'));
        assert.deepEqual(calls, running
          ? [{ cmd: 'set_device_name', args: { deviceName: 'Den' } }, { cmd: 'restart_receiver', args: {} }]
          : [{ cmd: 'set_device_name', args: { deviceName: 'Den' } }]);
        assert.equal(await view.text('.device-name'), running ? 'Den (restarted)' : 'Den');
        assert.equal(await view.count('[data-device-name]'), 0, 'editing ended');
      });
    });
  }

  test('Edit puts the keys in the field with its text selected: typing replaces the name', async () => {
    await withPage({}, async (view) => {
      await view.click('[data-action="edit-device"]');
      await view.settle();
      await view.page.keyboard.type('Den');
      assert.equal(await view.page.inputValue('[data-device-name]'), 'Den');
    });
  });

  test('a rejected name keeps the editor open and shows the error', async () => {
    await withPage({ replies: { set_device_name: { err: 'Permission denied (os error 13)' } } }, async (view) => {
      await view.click('[data-action="edit-device"]');
      await view.click('[data-action="save-device"]');
      assert.equal(await view.text('.error-banner'), 'Permission denied (os error 13)');
      assert.equal(await view.count('[data-device-name]'), 1);
      await view.click('[data-action="cancel-device"]');
      assert.equal(await view.count('[data-device-name]'), 0);
    });
  });
});

describe('removals', () => {
  test('removing an item stops its active download first, found by id or by URL key only', async () => {
    const item = mediaItem('a', { url: 'HTTP://Host/v.m3u8?b=1&a=2' });
    const cases = [
      { name: 'active task of another item with the same URL key', downloads: [downloadTask('t', mediaItem('o', { url: 'http://host/v.m3u8?a=2&b=1' }))], stops: ['t'] },
      { name: 'own task already finished, another active one with the key', downloads: [downloadTask('own', item, { status: 'completed' }), downloadTask('t', mediaItem('o', { url: item.url }))], stops: [] },
      { name: 'no download', downloads: [], stops: [] },
    ];
    for (const c of cases) {
      await withPage({ state: withDownloads({ receivedItems: [item], downloads: c.downloads }) }, async (view) => {
        await view.setReplies({ stop_download: { ok: null }, remove_media_item: { state: true } });
        await view.clearCalls();
        await view.click('[data-remove-media="a"]');
        assert.equal(await view.text('#remove-media-title'), 'Remove item?', c.name);
        assert.equal(await view.text('.confirm-target'), item.title, c.name);
        await view.click('[data-confirm-remove-media="a"]');
        const sent = await view.calls((x) => x.cmd === 'stop_download' || x.cmd === 'remove_media_item');
        assert.deepEqual(sent, [...c.stops.map((id) => ({ cmd: 'stop_download', args: { id } })), { cmd: 'remove_media_item', args: { id: 'a' } }], c.name);
        assert.equal(await view.count('.dialog-backdrop'), 0, c.name);
      });
    }
  });

  test('a failing stop keeps the item', async () => {
    const item = mediaItem('a');
    await withPage({ state: withDownloads({ receivedItems: [item], downloads: [downloadTask('t', item)] }), replies: { stop_download: { err: 'No.' } } }, async (view) => {
      await view.click('[data-remove-media="a"]');
      await view.click('[data-confirm-remove-media="a"]');
      assert.equal((await view.calls((c) => c.cmd === 'remove_media_item')).length, 0);
      assert.equal(await view.text('.error-banner'), 'No.');
    });
  });

  test('the remove-download dialog opens unchecked and sends the box as it is at confirm time', async () => {
    const item = mediaItem('a');
    const state = withDownloads({ downloads: [downloadTask('t', item, { status: 'completed', downloadedSize: 9 }), downloadTask('n', item, { status: 'failed', outputPath: ' ', downloadedSize: 0 })] });
    await withPage({ state, replies: { remove_download: { state: true } } }, async (view) => {
      await view.click('[data-tab="downloads"]');
      for (const [check, expected] of [[true, true], [false, false]]) {
        await view.click('[data-remove-download="t"]');
        assert.equal(await view.page.isChecked('[data-delete-download-file]'), false);
        assert.equal(await view.text('.confirm-option span'), 'Delete the downloaded file from this computer');
        if (check) await view.click('[data-delete-download-file]');
        await view.clearCalls();
        await view.click('[data-confirm-remove-download="t"]');
        assert.deepEqual((await view.calls((c) => c.cmd === 'remove_download')).map((c) => c.args), [{ id: 't', deleteFile: expected }]);
      }
      // A task with nothing on disk offers no file to delete.
      await view.click('[data-remove-download="n"]');
      assert.equal(await view.count('label.confirm-option.disabled > input[disabled]:not([checked])'), 1);
      assert.equal(await view.attr('.confirm-target', 'title'), item.title);
    });
  });

  test('Escape, Cancel and the backdrop close the dialogs; a vanished item closes its dialog', async () => {
    const items = [mediaItem('a'), mediaItem('b')];
    await withPage({ state: snap({ receivedItems: items }) }, async (view) => {
      for (const close of ['escape', 'cancel', 'backdrop', 'panel-click']) {
        await view.click('[data-remove-media="a"]');
        assert.equal(await view.page.evaluate(() => document.activeElement?.matches('.confirm-button.cancel')), true);
        if (close === 'escape') await view.page.keyboard.press('Escape');
        if (close === 'cancel') await view.page.$eval('.confirm-button.cancel', (b) => b.click());
        if (close === 'backdrop') await view.page.$eval('.dialog-backdrop', (b) => b.click());
        if (close === 'panel-click') await view.page.$eval('.confirm-dialog h2', (h) => h.click());
        await view.settle();
        assert.equal(await view.count('.dialog-backdrop'), close === 'panel-click' ? 1 : 0, close);
      }
      await view.emit('mirava-state', snap({ receivedItems: [items[1]] }));
      assert.equal(await view.count('.dialog-backdrop'), 0);
    });
  });
});

describe('the update row and dialog', () => {
  const context = { platform: 'windows', versionName: '0.1.5', versionCode: 1005 };
  const update = { versionCode: 1006, versionName: '0.1.6<b>', zipUrl: 'https://u/x.zip', fileName: 'x.zip', sha256: null, releaseNotes: 'Fixes & more' };

  test('check, find an update, cancel, reopen, fail to install, and forget it after a later check', async () => {
    await withPage({ replies: { get_update_context: { ok: context }, check_windows_update: { hold: true }, download_and_install_windows_update: { err: 'Update archive checksum mismatch.' } } }, async (view) => {
      assert.equal(await view.text('.update-copy strong'), '0.1.5');
      assert.equal(await view.text('.update-action[data-action="check-update"]'), 'Check');
      await view.click('.update-action');
      assert.equal(await view.text('.update-action'), 'Checking');
      assert.equal(await view.attr('.update-action', 'disabled'), '');
      await view.page.$eval('.update-action', (b) => b.removeAttribute('disabled'));
      await view.click('.update-action');
      assert.equal((await view.calls((c) => c.cmd === 'check_windows_update')).length, 1, 'no second check while one runs');
      await view.release('check_windows_update', { ok: { status: 'updateAvailable', update } });
      assert.equal(await view.text('.toast.info .toast-message'), 'Update available');
      assert.equal(await view.text('#update-description'), 'Mirava 0.1.6<b> (1006) is ready.');
      assert.equal(await view.text('.confirm-target.update-notes'), 'Fixes & more');
      assert.equal(await view.count('.confirm-dialog.update-dialog .confirm-icon.update'), 1);
      await view.click('[data-cancel-update].confirm-button');
      assert.equal(await view.count('.update-dialog'), 0);
      assert.equal(await view.text('.update-action[data-action="show-update"]'), 'Update');
      await view.click('.update-action');
      await view.click('[data-confirm-update]');
      const sent = await view.calls((c) => c.cmd === 'download_and_install_windows_update');
      assert.deepEqual(sent.map((c) => c.args), [{ update }]);
      assert.equal(await view.text('.toast.error .toast-message'), 'Update archive checksum mismatch.');
      assert.equal(await view.text('[data-confirm-update]'), 'Update');
      assert.equal(await view.attr('[data-confirm-update]', 'disabled'), null);
      // Escape closes the update dialog too.
      await view.page.keyboard.press('Escape');
      await view.settle();
      assert.equal(await view.count('.update-dialog'), 0);
      await view.setReplies({ check_windows_update: { ok: { status: 'upToDate' } } });
      await view.click('[data-action="show-update"]');
      await view.page.keyboard.press('Escape');
      await view.settle();
      await view.click('[data-action="show-update"]');
      await view.page.$eval('[data-cancel-update]', (b) => b.click());
      await view.settle();
    });
  });

  test('installing reads Updating... and stays disabled; a later check without an update closes the dialog', async () => {
    await withPage({ replies: { get_update_context: { ok: context }, check_windows_update: [{ ok: { status: 'updateAvailable', update } }, { ok: { status: 'upToDate' } }], download_and_install_windows_update: { hold: true } } }, async (view) => {
      await view.click('[data-action="check-update"]');
      await view.click('[data-confirm-update]');
      assert.equal(await view.text('[data-confirm-update]'), 'Updating...');
      assert.equal(await view.attr('[data-confirm-update]', 'disabled'), '');
      assert.equal(await view.attr('.update-action', 'disabled'), '');
    });
    await withPage({ replies: { get_update_context: { ok: context }, check_windows_update: [{ ok: { status: 'updateAvailable', update } }, { ok: { status: 'upToDate' } }] } }, async (view) => {
      await view.click('[data-action="check-update"]');
      await view.click('[data-cancel-update].confirm-button');
      await view.runFor(2000);
      // The row now reopens the dialog; a fresh check is made from a new context.
      assert.equal(await view.attr('.update-action', 'data-action'), 'show-update');
    });
  });

  test('no update row for another platform or without a context', async () => {
    for (const replies of [{ get_update_context: { ok: { platform: 'linux', versionName: '0.1.5' } } }, {}]) {
      await withPage({ replies }, async (view) => {
        assert.equal(await view.count('.settings-panel'), 1);
        assert.equal(await view.count('.update-row'), 0);
      });
    }
  });
});

describe('the player hand-off', () => {
  const windowOptions = (call) => call.args.options;

  test('a Play click asks for kind and variants, then opens player_… on /player.html with the options', async () => {
    const item = mediaItem('3f2a9c1e-8b7d-4e6f-a5b4-c3d2e1f0a9b8', { url: 'http://10.0.0.2/live/index.m3u8', title: 'Evening News', streamKind: 'unknown' });
    const variants = [{ label: '720p', url: 'http://10.0.0.2/live/720.m3u8', bandwidth: 2800000, width: 1280, height: 720 }];
    await withPage({ state: snap({ receivedItems: [item] }), replies: { analyze_stream_kind: { ok: 'live' }, analyze_hls_variants: { ok: variants } } }, async (view) => {
      await view.clearCalls();
      await view.click(`[data-play-media="${item.id}"]`);
      assert.deepEqual((await view.calls((c) => c.cmd.startsWith('analyze'))).map((c) => [c.cmd, c.args]),
        [['analyze_stream_kind', { url: item.url }], ['analyze_hls_variants', { url: item.url }]]);
      const [call] = await created(view);
      const options = windowOptions(call);
      const [, stamp] = options.label.match(new RegExp(`^player_${item.id}_([0-9a-z]+)_1$`));
      assert.ok(Math.abs(parseInt(stamp, 36) - START.getTime()) < 600000, `the label's time is the page's clock: ${stamp}`);
      const { url, label, ...rest } = options;
      assert.deepEqual(rest, {
        title: 'Evening News', width: 800, height: 600, minWidth: 640, minHeight: 420, center: true, resizable: true,
        decorations: true, titleBarStyle: 'overlay', hiddenTitle: true, trafficLightPosition: { x: 16, y: 18 }, focus: true,
      });
      const address = new URL(url, 'http://x');
      assert.equal(address.pathname, '/player.html');
      assert.deepEqual(Object.fromEntries(address.searchParams), {
        id: item.id, url: item.url, title: 'Evening News', source: 'DLNA', streamKind: 'live', autoPlay: '1', variants: JSON.stringify(variants),
      });
      // The snapshot keeps the kind it had.
      assert.equal(await view.count('.media-kind.kind-unknown'), 1);
      await view.click(`[data-play-media="${item.id}"]`);
      assert.match(windowOptions((await created(view))[1]).label, /_2$/);
    });
  });

  test('which addresses are analysed before a window opens', async () => {
    const cases = [
      { url: 'http://h/live/a.flv', asks: [] },
      { url: 'https://h/a.mp4', asks: ['analyze_stream_kind'] },
      { url: 'file:///home/u/a.mp4', asks: [] },
      { url: 'http://h/a.m3u8', variants: [{ label: 'x', url: 'u', bandwidth: null, width: null, height: null }], asks: ['analyze_stream_kind'] },
    ];
    for (const c of cases) {
      const item = mediaItem('m', { url: c.url, variants: c.variants ?? [] });
      await withPage({ state: snap({ receivedItems: [item] }), replies: { analyze_stream_kind: { err: 'no' }, analyze_hls_variants: { ok: [] } } }, async (view) => {
        await view.clearCalls();
        await view.click('[data-play-media="m"]');
        assert.deepEqual(await view.commands(), [...c.asks, 'plugin:webview|create_webview_window'], c.url);
        const params = new URL(windowOptions((await created(view))[0]).url, 'http://x').searchParams;
        assert.equal(params.get('streamKind'), 'vod', `${c.url}: a failed analysis keeps the item's kind`);
      });
    }
  });

  test('mirava-play opens a window with the prepared stream and the Auto Play setting, back on the cast view', async () => {
    const item = mediaItem('p', { url: 'http://h/live.flv', title: '', streamKind: 'live' });
    const state = withDownloads({ receivedItems: [item], settings: { autoPlay: false } });
    await withPage({ state, replies: { 'plugin:webview|create_webview_window': { err: 'A window with the label x already exists.' } } }, async (view) => {
      await view.click('[data-tab="downloads"]');
      await view.emit('mirava-play', { item, preparedStream: { id: 'abc123', playbackUrl: 'http://127.0.0.1:40000/stream.m3u8' } });
      assert.equal(await view.count('.page-section:not(.downloads-section)'), 1);
      const options = windowOptions((await created(view))[0]);
      assert.equal(options.title, 'Mirava Player');
      const params = new URL(options.url, 'http://x').searchParams;
      assert.deepEqual([params.get('title'), params.get('autoPlay'), params.get('preparedStreamId'), params.get('preparedStreamUrl')],
        ['', '0', 'abc123', 'http://127.0.0.1:40000/stream.m3u8']);
      // The shell's refusal shows in the banner.
      assert.equal(await view.text('.error-banner'), 'A window with the label x already exists.');
    });
  });

  test('a playable download row plays its file by click or key, but not from its buttons', async () => {
    const item = mediaItem('a', { variants: [{ label: 'v', url: 'u', bandwidth: 1, width: 2, height: 3 }] });
    const done = downloadTask('t1', item, { status: 'completed', outputPath: '/home/u/Downloads/Mirava/My Clip #1.mp4', downloadedSize: 100 });
    const pending = downloadTask('t2', item, { status: 'pending', downloadedSize: 0 });
    await withPage({ state: withDownloads({ downloads: [done, pending] }), replies: { open_download_directory: { ok: null } } }, async (view) => {
      await view.click('[data-tab="downloads"]');
      assert.equal(await view.attr('[data-play-download-row="t1"]', 'aria-label'), 'Play My Clip #1.mp4');
      assert.equal(await view.count('[data-play-download-row="t2"]'), 0);
      await view.click('[data-play-download-row="t1"] .download-title');
      await view.page.focus('[data-play-download-row="t1"]');
      await view.page.keyboard.press('Enter');
      await view.settle();
      await view.click('[data-play-download-row="t1"] [data-action="open-download-dir"]');
      const opened = await created(view);
      assert.equal(opened.length, 2);
      const params = new URL(windowOptions(opened[0]).url, 'http://x').searchParams;
      assert.deepEqual(Object.fromEntries(params), {
        id: 'download_t1', url: 'file:///home/u/Downloads/Mirava/My%20Clip%20%231.mp4', title: 'My Clip #1.mp4', source: 'Download',
        streamKind: 'vod', autoPlay: '1', variants: JSON.stringify(item.variants),
      });
    });
  });

  test('outside the desktop runtime Play opens the player address in a new tab', async () => {
    await withPage({ bridge: false, query: '?demo=content' }, async (view) => {
      await view.page.evaluate(() => { window.__opened = []; window.open = (...args) => { window.__opened.push(args); return null; }; });
      await view.click('[data-play-media="demo-video"]');
      const [[url, target, features]] = await view.page.evaluate(() => window.__opened);
      assert.match(url, /^\/player\.html\?id=demo-video&url=https%3A%2F%2Fmedia\.example\.com%2Fvideos%2F/);
      assert.deepEqual([target, features], ['_blank', 'noopener,noreferrer']);
    });
  });
});

describe('layout and sidebar', () => {
  test('before the first snapshot: dark theme, one nav item without count, the preparing panel, the loading line', async () => {
    await withPage({ replies: { get_app_state: { hold: true } } }, async (view) => {
      assert.equal(await view.page.evaluate(() => document.documentElement.className), 'theme-dark');
      assert.deepEqual(await view.page.evaluate(() => [...document.querySelectorAll('.nav-item')].map((b) => b.getAttribute('aria-label'))), ['Cast Content, 0 items']);
      assert.equal(await view.count('.nav-count'), 0);
      assert.equal(await view.text('.device-panel .panel-label'), 'Preparing receiver');
      assert.equal(await view.count('.device-panel .skeleton-line + .skeleton-line.short'), 1);
      assert.equal(await view.count('.settings-panel'), 0);
      assert.equal(await view.text('.content .empty-state'), 'Loading receiver state...');
    });
  });

  test('the page frame, the switches and the theme follow the snapshot', async () => {
    await withPage({ state: snap({ receivedItems: [mediaItem('a')], settings: { darkMode: false, autoPlay: true } }), replies: { set_dark_mode: { ok: snap({ settings: { darkMode: true } }) } } }, async (view) => {
      const frame = await view.page.evaluate(() => {
        const shell = document.querySelector('#app > .app-shell');
        return {
          children: [...shell.children].map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
          strip: document.querySelector('.window-drag-region').getAttributeNames().sort(),
          sidebar: document.querySelector('aside.sidebar').getAttributeNames().sort(),
          header: [...document.querySelector('.content-header').attributes].map((a) => `${a.name}=${a.value}`),
          sidebarChildren: [...document.querySelector('.sidebar').children].map((e) => e.className),
        };
      });
      assert.deepEqual(frame, {
        children: ['div.window-drag-region', 'aside.sidebar', 'main.content'],
        strip: ['class', 'data-lumex-drag-region', 'data-window-drag-region'],
        sidebar: ['class', 'data-window-drag-region'],
        header: ['class=content-header large', 'data-window-drag-region=', 'data-lumex-drag-region='],
        sidebarChildren: ['brand', 'nav-list', 'panel device-panel', 'panel settings-panel'],
      });
      assert.equal(await view.attr('.nav-item.selected', 'aria-label'), 'Cast Content, 1 item');
      assert.equal(await view.attr('.nav-item.selected', 'aria-current'), 'page');
      assert.equal(await view.text('.nav-item .nav-count'), '1');
      assert.equal(await view.page.evaluate(() => document.documentElement.className), 'theme-light');
      const switches = await view.page.evaluate(() => [...document.querySelectorAll('.switch-row')].map((b) => [b.dataset.action, b.getAttribute('aria-pressed'), b.getAttribute('aria-label'), b.querySelector('.switch').className]));
      assert.deepEqual(switches, [['toggle-autoplay', 'true', 'Auto Play On', 'switch on'], ['toggle-darkmode', 'false', 'Dark Mode Off', 'switch']]);
      await view.clearCalls();
      await view.click('[data-action="toggle-darkmode"]');
      assert.deepEqual((await view.calls((c) => c.cmd === 'set_dark_mode')).map((c) => c.args), [{ enabled: true }]);
      assert.equal(await view.page.evaluate(() => document.documentElement.className), 'theme-dark');
      await view.setReplies({ set_auto_play: { state: true } });
      await view.click('[data-action="toggle-autoplay"]');
      assert.deepEqual((await view.calls((c) => c.cmd === 'set_auto_play')).map((c) => c.args), [{ enabled: true }], 'the last snapshot had Auto Play off');
    });
  });

  test('the downloads view falls back to the received media view when downloads are off', async () => {
    await withPage({ state: withDownloads() }, async (view) => {
      await view.click('[data-tab="downloads"]');
      assert.equal(await view.count('.downloads-section'), 1);
      await view.emit('mirava-state', snap());
      assert.equal(await view.count('.downloads-section'), 0);
      assert.equal(await view.count('[data-tab="downloads"]'), 0);
      await view.emit('mirava-state', withDownloads());
      assert.equal(await view.count('.downloads-section'), 0, 'the view stayed "cast"');
    });
  });

  test('texts from the state show literally and inject nothing', async () => {
    const nasty = `&<>"' <img src=x onerror="window.__pwned=1"><b>bold</b>`;
    const item = mediaItem(`id"><img src=y onerror="window.__pwned=2">`, { title: nasty, streamKind: '"><img src=z onerror="window.__pwned=3">' });
    const task = downloadTask(`t'"<`, item, { status: 'failed', message: nasty, createdAt: nasty, speed: nasty });
    const state = withDownloads({ settings: { deviceName: nasty }, receivedItems: [item], downloads: [task] });
    await withPage({ state, replies: { start_receiver: { err: nasty } } }, async (view) => {
      assert.equal(await view.text('.device-name'), nasty);
      assert.equal(await view.text('.media-main strong'), nasty);
      assert.equal(await view.text('.error-banner'), nasty);
      assert.equal(await view.attr('.media-kind', 'class'), 'media-kind kind-unknown');
      assert.equal(await view.text('.media-kind span:last-child'), 'Media');
      await view.click('.media-action-button.remove');
      assert.equal(await view.text('.confirm-target'), nasty);
      await view.page.keyboard.press('Escape');
      await view.click('[data-tab="downloads"]');
      assert.equal(await view.text('.download-message'), nasty);
      assert.equal(await view.attr('[data-remove-download]', 'data-remove-download'), task.id);
      assert.equal(await view.count('img:not(.brand-mark)'), 0);
      assert.equal(await view.page.evaluate(() => window.__pwned ?? null), null);
    });
  });

  test('odd snapshots render without a script error', async () => {
    const odd = [
      {},
      { settings: null, service: null, receivedItems: 'many', downloads: { length: 2 } },
      { settings: { downloadsEnabled: true, deviceName: 7 }, receivedItems: [null, 3, { id: 'x' }], downloads: [null, { id: 'd', status: 'weird', progress: Number.NaN, downloadedSize: 1e300, createdAt: 'yesterday-ish', item: null }] },
      { settings: { downloadsEnabled: true }, receivedItems: [mediaItem('long', { title: 'x'.repeat(20000), variants: null })], downloads: [downloadTask('big', mediaItem('b'), { status: 'downloading', progress: 1e9, downloadedSize: Number.MAX_SAFE_INTEGER, createdAt: null, outputPath: null })] },
    ];
    for (const state of odd) {
      await withPage({ state }, async (view) => {
        assert.equal(await view.count('#app > .app-shell'), 1);
        if (state.settings?.downloadsEnabled) {
          await view.click('[data-tab="downloads"]');
          assert.equal(await view.count('.downloads-section'), 1);
        }
        await view.emit('mirava-state', null);
        assert.equal(await view.text('.empty-state'), 'Loading receiver state...');
      });
    }
  });

  test('a press in a drag region drags the window, a press on a control does not', async () => {
    await withPage({}, async (view) => {
      const press = async (selector, button = 0) => {
        await view.page.$eval(selector, (e, b) => e.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: b })), button);
        await view.settle();
      };
      await view.clearCalls();
      await press('.device-panel .panel-label');
      await press('.content-header h1');
      await press('.content-header h1', 2);
      await press('.nav-item span');
      await press('[data-action="edit-device"]');
      const drags = await view.calls((c) => c.cmd === 'plugin:window|start_dragging');
      assert.deepEqual(drags.map((c) => c.args), [{ label: 'main' }, { label: 'main' }]);
    });
  });

  test('the download list keeps its scroll offset across a state event, clamped to a shorter list', async () => {
    const item = mediaItem('a');
    const many = (n) => Array.from({ length: n }, (_, i) => downloadTask(`t${i}`, item, { status: 'failed', message: 'm' }));
    await withPage({ state: withDownloads({ downloads: many(30) }) }, async (view) => {
      await view.click('[data-tab="downloads"]');
      await view.page.$eval('.download-scroll-region', (r) => { r.scrollTop = 600; });
      await view.emit('mirava-state', withDownloads({ downloads: many(30) }));
      assert.equal(await view.page.$eval('.download-scroll-region', (r) => r.scrollTop), 600);
      await view.page.$eval('.download-scroll-region', (r) => { r.scrollTop = 100000; });
      await view.emit('mirava-state', withDownloads({ downloads: many(5) }));
      const { top, end } = await view.page.$eval('.download-scroll-region', (r) => ({ top: r.scrollTop, end: Math.max(0, r.scrollHeight - r.clientHeight) }));
      assert.equal(top, end);
      // The header stays put while the list scrolls.
      assert.equal(await view.page.$eval('.downloads-section', (s) => getComputedStyle(s).overflowY), 'hidden');
    });
  });

  test('two open dialogs: both in the page, the remove dialog first, its Cancel focused', async () => {
    const update = { versionCode: 2, versionName: '2', zipUrl: 'https://u/x.zip', fileName: 'x.zip', sha256: null, releaseNotes: null };
    await withPage({ state: snap({ receivedItems: [mediaItem('a')] }), replies: { get_update_context: { ok: { platform: 'windows', versionName: '1' } }, check_windows_update: { ok: { status: 'updateAvailable', update } } } }, async (view) => {
      await view.click('[data-action="check-update"]');
      await view.page.$eval('[data-remove-media="a"]', (b) => b.click());
      await view.settle();
      assert.deepEqual(await view.page.evaluate(() => [...document.querySelectorAll('.confirm-dialog')].map((d) => d.getAttribute('aria-labelledby'))), ['remove-media-title', 'update-title']);
      assert.equal(await view.page.evaluate(() => document.activeElement?.hasAttribute('data-cancel-remove-media')), true);
      assert.equal(await view.count('.update-notes'), 0);
    });
  });

  test('at 720 px the layout is one column, at 721 px two', async () => {
    for (const [width, columns] of [[720, 1], [721, 2]]) {
      await withPage({ state: withDownloads({ receivedItems: [mediaItem('a')] }), width }, async (view) => {
        const facts = await view.page.evaluate(() => ({
          columns: getComputedStyle(document.querySelector('.app-shell')).gridTemplateColumns.split(' ').length,
          rowColumns: getComputedStyle(document.querySelector('.media-row')).gridTemplateColumns.split(' ').length,
          wrap: getComputedStyle(document.querySelector('.row-actions')).flexWrap,
          sidebarBottom: getComputedStyle(document.querySelector('.sidebar')).borderBottomWidth,
        }));
        assert.deepEqual(facts, columns === 1
          ? { columns: 1, rowColumns: 1, wrap: 'wrap', sidebarBottom: '1px' }
          : { columns: 2, rowColumns: 3, wrap: 'nowrap', sidebarBottom: '0px' });
      });
    }
  });
});

describe('the received media view', () => {
  test('rows show the kind, the related download and the buttons the feature allows', async () => {
    const live = mediaItem('l', { streamKind: 'live' });
    const vod = mediaItem('v', { streamKind: 'vod' });
    const other = mediaItem('o', { streamKind: 'unknown' });
    const downloads = [
      downloadTask('tl', live, { status: 'pending', downloadedSize: 0 }),
      downloadTask('tv', vod, { status: 'completed', downloadedSize: 1572864 }),
      downloadTask('tv2', vod, { status: 'failed' }),
    ];
    const rows = (view) => view.page.evaluate(() => [...document.querySelectorAll('.media-row')].map((r) => ({
      kind: r.querySelector('.media-kind').className,
      label: r.querySelector('.media-kind span:last-child').textContent,
      status: r.querySelector('.media-status') ? [r.querySelector('.media-status').className, r.querySelector('.media-status').textContent] : null,
      buttons: [...r.querySelectorAll('.row-actions button')].map((b) => `${b.className}|${b.title}|${b.getAttribute('aria-label')}`),
    })));
    await withPage({ state: withDownloads({ receivedItems: [live, vod, other], downloads }) }, async (view) => {
      assert.equal(await view.text('.content-header .eyebrow'), 'RECEIVED ITEMS');
      assert.equal(await view.text('.content-header .count-pill'), '3');
      assert.deepEqual(await rows(view), [
        { kind: 'media-kind kind-live', label: 'Live', status: ['media-status status-good', 'Preparing'], buttons: ['media-action-button stop|Stop|Stop download', 'media-action-button remove|Remove|Remove item', 'media-action-button play|Play|Play media'] },
        { kind: 'media-kind kind-vod', label: 'Video', status: ['media-status status-good', 'Saved · 1.5 MB'], buttons: ['media-action-button download|Download|Download media', 'media-action-button remove|Remove|Remove item', 'media-action-button play|Play|Play media'] },
        { kind: 'media-kind kind-unknown', label: 'Media', status: null, buttons: ['media-action-button download|Download|Download media', 'media-action-button remove|Remove|Remove item', 'media-action-button play|Play|Play media'] },
      ]);
      await view.emit('mirava-state', snap({ receivedItems: [live], downloads }));
      assert.deepEqual((await rows(view))[0].buttons, ['media-action-button remove|Remove|Remove item', 'media-action-button play|Play|Play media']);
    });
  });

  test('Download switches to the downloads view and starts the download', async () => {
    const item = mediaItem('a');
    await withPage({ state: withDownloads({ receivedItems: [item] }), replies: { start_download: { hold: true } } }, async (view) => {
      await view.click('[data-download="a"]');
      assert.equal(await view.count('.downloads-section'), 1);
      assert.equal(await view.text('.busy-pill'), 'Starting download');
      assert.deepEqual((await view.calls((c) => c.cmd === 'start_download')).map((c) => c.args), [{ itemId: 'a' }]);
    });
  });

  test('with no items: the usage guide names the device; a stopped receiver shows its card', async () => {
    await withPage({ state: snap({ settings: { deviceName: 'Den & <Co>' } }) }, async (view) => {
      const steps = await view.page.evaluate(() => [...document.querySelectorAll('.instruction-row')].map((r) => [r.querySelector('span').textContent, r.querySelector('p').textContent]));
      assert.deepEqual(steps, [
        ['1', 'Make sure your device and this computer are on the same network'],
        ['2', 'Open a video app on your device and look for the cast button'],
        ['3', 'Select "Den & <Co>" from the list of available devices'],
      ]);
      await view.emit('mirava-state', snap({ service: { isRunning: false } }));
      assert.equal(await view.count('.usage-guide'), 0);
      assert.equal(await view.text('.empty-card h2'), 'Receiver stopped');
      assert.equal(await view.text('.count-pill'), '0');
    });
  });
});

describe('the downloads view and thumbnails', () => {
  test('groups, lines, messages, bars and buttons for each status', async () => {
    const item = mediaItem('a', { title: 'Clip' });
    const downloads = [
      downloadTask('p', item, { status: 'pending', downloadedSize: 0 }),
      downloadTask('d1', item, { status: 'downloading', progress: 0.001, downloadedSize: 0 }),
      downloadTask('d2', item, { status: 'downloading', progress: 0.002, downloadedSize: 0 }),
      downloadTask('d3', item, { status: 'downloading', progress: 0.5, downloadedSize: 0, speed: '1 MB/s' }),
      downloadTask('d4', item, { status: 'downloading', progress: 3, downloadedSize: 0, streamKind: 'live' }),
      downloadTask('c', item, { status: 'completed', progress: 1, downloadedSize: 2048 }),
      downloadTask('f', item, { status: 'failed', message: 'Network down.', downloadedSize: 0 }),
      downloadTask('s', item, { status: 'stopped', message: 'Download stopped by user.', downloadedSize: 204800 }),
    ];
    await withPage({ state: withDownloads({ downloads }) }, async (view) => {
      await view.click('[data-tab="downloads"]');
      const facts = await view.page.evaluate(() => ({
        groups: [...document.querySelectorAll('.download-group')].map((g) => [g.querySelector('.group-title').textContent, [...g.querySelectorAll('.download-row')].length]),
        rows: [...document.querySelectorAll('.download-row')].map((r) => ({
          row: r.className,
          meta: r.querySelector('.download-meta').textContent.replace(/ · 09:30$/, ''),
          message: r.querySelector('.download-message')?.className ?? null,
          bar: r.querySelector('.progress-track span')?.style.width ?? null,
          buttons: [...r.querySelectorAll('.download-actions button')].map((b) => b.className.replace('download-icon-button ', '')),
          thumb: r.querySelector('.download-thumb').className,
        })),
      }));
      assert.deepEqual(facts.groups, [['Downloading', 7], ['Completed', 1]]);
      assert.deepEqual(facts.rows, [
        { row: 'download-row status-good', meta: 'Pending · 0 B', message: null, bar: null, buttons: ['stop', 'remove'], thumb: 'download-thumb status-good' },
        { row: 'download-row status-good', meta: 'Downloading · 0% · 0 B', message: null, bar: null, buttons: ['stop', 'remove'], thumb: 'download-thumb status-good' },
        { row: 'download-row status-good', meta: 'Downloading · 0% · 0 B', message: null, bar: '0%', buttons: ['stop', 'remove'], thumb: 'download-thumb status-good' },
        { row: 'download-row status-good', meta: 'Downloading · 50% · 0 B · 1 MB/s', message: null, bar: '50%', buttons: ['stop', 'remove'], thumb: 'download-thumb status-good' },
        { row: 'download-row status-good', meta: 'Downloading · 0 B', message: null, bar: null, buttons: ['stop', 'remove'], thumb: 'download-thumb status-good' },
        { row: 'download-row status-warning', meta: 'Failed · 0 B', message: 'download-message status-warning', bar: null, buttons: ['remove'], thumb: 'download-thumb status-warning' },
        { row: 'download-row status-muted playable', meta: 'Stopped · 200.0 KB', message: 'download-message status-muted', bar: null, buttons: ['folder', 'remove'], thumb: 'download-thumb status-muted' },
        { row: 'download-row status-good playable', meta: 'Completed · 2.0 KB', message: null, bar: null, buttons: ['folder', 'remove'], thumb: 'download-thumb status-good' },
      ]);
      assert.equal(await view.text('.downloads-section .content-header .eyebrow'), 'DOWNLOADS');
      assert.equal(await view.attr('.downloads-section .content-header', 'class'), 'content-header compact');
    });
  });

  test('no tasks: the empty state inside the scroll region', async () => {
    await withPage({ state: withDownloads() }, async (view) => {
      await view.click('[data-tab="downloads"]');
      assert.equal(await view.text('.download-scroll-region > .downloads-empty > div'), 'No Downloads');
      assert.equal(await view.text('.count-pill'), '0');
    });
  });

  test('thumbnails are asked once per key, shown for the current key only, and a failure is not retried', async () => {
    const item = mediaItem('a', { url: 'http://10.0.0.2/a.mp4' });
    const running = downloadTask('t', item, { status: 'downloading', downloadedSize: 10 });
    const grown = { ...running, downloadedSize: 5000 };
    const done = { ...running, status: 'completed', downloadedSize: 6000 };
    const capitals = downloadTask('u', mediaItem('b', { url: 'HTTP://10.0.0.2/b.mp4' }), { status: 'failed', downloadedSize: 0 });
    const jpeg = [255, 216, 255, 224, 1, 2, 3];
    const thumbs = (view) => view.calls((c) => c.cmd === 'download_thumbnail');
    await withPage({ state: withDownloads({ downloads: [running, capitals] }), replies: { download_thumbnail: { hold: true } } }, async (view) => {
      assert.equal((await thumbs(view)).length, 0, 'nothing is asked while the cast view is shown');
      await view.click('[data-tab="downloads"]');
      await view.emit('mirava-state', withDownloads({ downloads: [grown, capitals] }));
      assert.deepEqual((await thumbs(view)).map((c) => c.args), [{ id: 't' }]);
      // The task completes before the first reply arrives: a new key, a new request.
      await view.emit('mirava-state', withDownloads({ downloads: [done, capitals] }));
      assert.equal((await thumbs(view)).length, 2);
      assert.equal(await view.count('.download-thumb.has-preview'), 0);
      await view.release('download_thumbnail', { ok: jpeg });
      assert.equal(await view.count('.download-thumb.has-preview'), 0, 'the reply for the old key is dropped');
      await view.release('download_thumbnail', { ok: jpeg });
      assert.equal(await view.attr('.download-thumb.has-preview img.download-thumb-image', 'src'), `data:image/jpeg;base64,${Buffer.from(jpeg).toString('base64')}`);
      assert.equal(await view.count('.download-thumb.has-preview .download-thumb-play svg'), 1);
      // A rejected request keeps the placeholder and is not asked again for its key.
      const failed = { ...done, downloadedSize: 7000 };
      await view.setReplies({ download_thumbnail: { err: 'Thumbnail generation timed out.' } });
      await view.emit('mirava-state', withDownloads({ downloads: [failed, capitals] }));
      await view.emit('mirava-state', withDownloads({ downloads: [failed, capitals] }));
      await view.click('[data-tab="cast"]');
      await view.click('[data-tab="downloads"]');
      assert.equal((await thumbs(view)).length, 3);
      assert.equal(await view.count('.download-thumb.has-preview'), 0);
      assert.equal(await view.count('.download-error, .error-banner'), 0);
    });
  });
});

describe('drawing under a stream of state events', () => {
  // Counts the page's changes: one per draw that changed anything.
  const watchDraws = (view) => view.page.evaluate(() => {
    window.__draws = 0;
    new MutationObserver(() => { window.__draws += 1; }).observe(document.getElementById('app'), {
      subtree: true, childList: true, attributes: true, characterData: true,
    });
  });
  const draws = (view) => view.page.evaluate(() => window.__draws);
  // Remembers every element of the page, to ask later which are still the same.
  const markNodes = (view) => view.page.evaluate(() => { window.__marked = [...document.querySelectorAll('#app *')]; });
  const keptNodes = (view, selector = '*') => view.page.evaluate((s) => {
    const now = new Set(document.querySelectorAll(`#app ${s}`));
    return window.__marked.filter((e) => now.has(e) && e.isConnected).length;
  }, selector);
  const running = (item, size) => downloadTask('t', item, { status: 'downloading', progress: 0.25, downloadedSize: size, speed: '1 MB/s' });

  test('renders asked for before a frame are drawn once in it, from the latest state; without frames a timer draws', async () => {
    const item = mediaItem('a');
    const states = [1000, 2000, 3000, 4000].map((size) => withDownloads({ receivedItems: [item], downloads: [running(item, size)] }));
    await withPage({ state: states[0] }, async (view) => {
      await watchDraws(view);
      for (const state of states.slice(1)) await view.emit('mirava-state', state, { frames: false });
      assert.equal(await view.pendingFrames(), 1, 'one frame asked for three events');
      assert.equal(await draws(view), 0, 'nothing is drawn before the frame');
      assert.equal(await view.frame(), 1);
      assert.equal(await draws(view), 1);
      assert.equal(await view.text('.media-status'), 'Downloading · 25% · 3.9 KB · 1 MB/s');
      assert.equal(await view.frame(), 0, 'no frame is asked for once drawn');
      // A page that gets no frames (a hidden window) still draws, 250 ms on.
      await view.emit('mirava-state', states[0], { frames: false });
      await view.page.clock.runFor(249);
      await view.settle({ frames: false });
      assert.equal(await view.text('.media-status'), 'Downloading · 25% · 3.9 KB · 1 MB/s');
      await view.page.clock.runFor(1);
      await view.settle({ frames: false });
      assert.equal(await view.text('.media-status'), 'Downloading · 25% · 1000 B · 1 MB/s');
      assert.equal(await view.pendingFrames(), 0, 'the timer\'s draw leaves no frame behind');
    });
  });

  test('a press on Stop and its release straddling state events still stop the download', async () => {
    // The same state again changes nothing at all; a growing download changes
    // only its own texts, and the button stays the one that was pressed.
    const cases = [
      { name: 'unchanged state', grow: false, kept: 'all' },
      { name: 'a download that grew', grow: true, kept: 'button' },
    ];
    for (const c of cases) {
      const item = mediaItem('a');
      const state = withDownloads({ receivedItems: [item], downloads: [running(item, 1000)] });
      await withPage({ state, replies: { stop_download: { hold: true } } }, async (view) => {
        await watchDraws(view);
        await markNodes(view);
        const box = await view.page.locator('[data-stop-download="t"]').boundingBox();
        await view.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await view.page.mouse.down();
        const next = c.grow ? withDownloads({ receivedItems: [item], downloads: [running(item, 5000)] }) : state;
        await view.emit('mirava-state', next);
        await view.emit('mirava-state', next);
        await view.page.mouse.up();
        await view.settle();
        assert.deepEqual((await view.calls((x) => x.cmd === 'stop_download')).map((x) => x.args), [{ id: 't' }], c.name);
        assert.equal(await keptNodes(view, '[data-stop-download="t"]'), 1, c.name);
        if (c.kept === 'all') {
          assert.equal(await draws(view), 1, `${c.name}: only the busy pill was drawn`);
          assert.equal(await keptNodes(view), await view.page.evaluate(() => window.__marked.length), c.name);
        } else {
          assert.equal(await view.text('.media-status'), 'Downloading · 25% · 4.9 KB · 1 MB/s', c.name);
          assert.equal(await keptNodes(view, '.media-row'), 1, c.name);
        }
      });
    }
  });

  test('the received list keeps its scroll offsets across draws, clamped to a shorter list', async () => {
    const items = Array.from({ length: 60 }, (_, i) => mediaItem(`m${i}`));
    const withItems = (n, size) => withDownloads({ receivedItems: items.slice(0, n), downloads: [running(items[0], size)] });
    await withPage({ state: withItems(60, 1000) }, async (view) => {
      const scroller = '.page-section';
      await view.page.$eval(scroller, (r) => { r.scrollTop = 900; });
      // A changed row, a new item on top and the view's header count.
      for (const state of [withItems(60, 2000), withItems(59, 3000)]) {
        await view.emit('mirava-state', state);
        assert.equal(await view.page.$eval(scroller, (r) => r.scrollTop), 900);
      }
      await view.page.$eval(scroller, (r) => { r.scrollTop = 100000; });
      await view.emit('mirava-state', withItems(12, 4000));
      const { top, end } = await view.page.$eval(scroller, (r) => ({ top: r.scrollTop, end: Math.max(0, r.scrollHeight - r.clientHeight) }));
      assert.ok(end > 0, 'the shorter list still scrolls');
      assert.equal(top, end);
      // Another view starts at its own top; back on the list, so does the list.
      await view.click('[data-tab="downloads"]');
      assert.equal(await view.page.$eval('.download-scroll-region', (r) => r.scrollTop), 0);
      await view.click('[data-tab="cast"]');
      assert.equal(await view.page.$eval(scroller, (r) => r.scrollTop), 0);
    });
  });

  test('200 completed downloads open with their thumbnails in a draw per frame, keeping every row', async () => {
    const tasks = Array.from({ length: 200 }, (_, i) => downloadTask(`t${i}`, mediaItem(`m${i}`), { status: 'completed', progress: 1, downloadedSize: 1000 + i }));
    await withPage({ state: withDownloads({ downloads: tasks }), replies: { download_thumbnail: { hold: true } } }, async (view) => {
      await view.click('[data-tab="downloads"]');
      assert.equal((await view.calls((c) => c.cmd === 'download_thumbnail')).length, 200);
      await watchDraws(view);
      await markNodes(view);
      // The replies come in four bursts, each within one frame.
      for (let burst = 0; burst < 4; burst++) {
        await view.page.evaluate(() => {
          for (let i = 0; i < 50; i++) window.__stub.release('download_thumbnail', { ok: [255, 216, 255, 224, i] });
        });
        await view.settle({ frames: false });
        assert.equal(await view.frame(), 1, `burst ${burst}: one frame`);
      }
      assert.equal(await draws(view), 4);
      assert.equal(await view.count('.download-thumb.has-preview img'), 200);
      assert.equal(await keptNodes(view, '.download-row'), 200, 'no row was drawn again');
      assert.equal(await keptNodes(view, '.download-title'), 200);
    });
  });
});

describe('demo mode', () => {
  test('each demo value picks its mock state and view, sending nothing', async () => {
    const cases = [
      { query: '', view: 'cast', rows: 0, guide: 1, nav: 1, tasks: 0 },
      { query: '?demo=content', view: 'cast', rows: 3, guide: 0, nav: 2, tasks: 0 },
      { query: '?demo=downloads', view: 'downloads', rows: 0, guide: 0, nav: 2, tasks: 4 },
      { query: '?demo=Downloads', view: 'cast', rows: 0, guide: 1, nav: 1, tasks: 0 },
    ];
    for (const c of cases) {
      await withPage({ bridge: false, query: c.query }, async (view) => {
        const facts = await view.page.evaluate(() => ({
          view: document.querySelector('.downloads-section') ? 'downloads' : 'cast',
          rows: document.querySelectorAll('.media-row').length,
          guide: document.querySelectorAll('.usage-guide').length,
          nav: document.querySelectorAll('.nav-item').length,
          tasks: document.querySelectorAll('.download-row').length,
          device: document.querySelector('.device-name')?.textContent,
          version: document.querySelector('.update-copy strong')?.textContent,
          banner: document.querySelectorAll('.error-banner, .busy-pill').length,
        }));
        const { query, ...expected } = c;
        assert.deepEqual(facts, { ...expected, device: 'Mirava-6762', version: '0.1.0', banner: 0 }, query);
      });
    }
  });

  test('a user action in demo mode fails like any command, in the banner', async () => {
    await withPage({ bridge: false }, async (view) => {
      await view.click('[data-action="toggle-autoplay"]');
      assert.equal(await view.text('.error-banner'), 'Error: The desktop runtime is not available.');
    });
  });

  test('inside the desktop runtime the demo parameter is ignored', async () => {
    await withPage({ query: '?demo=content' }, async (view) => {
      assert.deepEqual(await view.commands(), ['get_update_context', 'get_app_state', 'start_receiver']);
      assert.equal(await view.count('.media-row'), 0);
      assert.equal(await view.text('.device-name'), 'Mirava-TEST');
    });
  });
});
