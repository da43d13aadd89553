// A multi-page web app published through lumbro-relay and `lumbro http`, used in headless
// Chromium as a visitor would: in host mode (a host name per tunnel) and in path mode (a prefix
// per tunnel). Chromium maps *.tunnel.test to loopback and resolves no other name.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const { World, OUT_DIR } = require('./support');

const CHROMIUM = process.env.LUMBRO_CHROMIUM || '/usr/bin/chromium';

let browser;

before(async () => {
  const args = [
    // Every name but the test's fails: nothing leaves the machine.
    '--host-resolver-rules=MAP *.tunnel.test 127.0.0.1, MAP tunnel.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    '--no-proxy-server',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-default-apps',
    '--disable-sync',
    '--disable-dev-shm-usage',
  ];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args });
});

after(async () => {
  if (browser) await browser.close();
});

// Opens the app through tunnel `one` as a visitor would and checks every page; tunnel `two`
// must not see the cookie that `one` set.
async function visit(world, one, two, screenshot) {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 560 });
  try {
    // The URL exactly as the Forwarding line prints it.
    const home = await page.goto(one.publicUrl, { waitUntil: 'load' });
    assert.equal(home.status(), 200, `home page of ${one.publicUrl}`);
    assert.equal(await page.$eval('h1', (h) => h.textContent), 'Home of one');
    assert.equal(await page.$eval('h1', (h) => getComputedStyle(h).color), 'rgb(10, 120, 200)',
      'the stylesheet applied');
    await page.waitForFunction(() => document.getElementById('js').textContent === 'JS LOADED');

    await Promise.all([page.waitForNavigation(), page.click('#about')]);
    assert.equal(page.url(), `${one.publicUrl}/about`);
    assert.equal(await page.$eval('h1', (h) => h.textContent), 'About one');
    assert.equal(await page.$eval('h1', (h) => getComputedStyle(h).color), 'rgb(10, 120, 200)');

    await page.goto(one.publicUrl, { waitUntil: 'load' });
    await Promise.all([page.waitForNavigation(), page.click('#send')]);
    assert.equal(page.url(), `${one.publicUrl}/login`, 'the form\'s 302 lands on the login page');
    assert.equal(await page.$eval('#visitor', (p) => p.textContent), 'one-ada', 'the cookie came back');
    await page.waitForFunction(() => document.getElementById('js').textContent === 'JS LOADED');
    await page.screenshot({ path: screenshot });

    const own = await page.goto(`${one.publicUrl}/cookies`);
    assert.match(await own.text(), /visitor=one-ada/);
    const other = await page.goto(`${two.publicUrl}/cookies`);
    assert.equal(other.status(), 200);
    assert.doesNotMatch(await other.text(), /visitor=/, 'another tunnel received the cookie');
  } finally {
    await page.close();
  }
}

async function publish(world, relayOptions) {
  await world.startRelay(relayOptions);
  const one = await world.startTunnel(await world.startApp('one'), 'one');
  const two = await world.startTunnel(await world.startApp('two'), 'two');
  return [one, two];
}

test('host mode: each tunnel is an origin of its own', async () => {
  const world = new World();
  try {
    const [one, two] = await publish(world, { publicUrl: (port) => `http://*.tunnel.test:${port}` });
    assert.match(one.publicUrl, /^http:\/\/one\.tunnel\.test:\d+$/);
    await visit(world, one, two, path.join(OUT_DIR, 'browser-host-mode.png'));
  } finally {
    await world.stop();
  }
});

test('path mode: each tunnel under /NAME of the relay', async () => {
  const world = new World();
  try {
    const [one, two] = await publish(world, {});
    assert.match(one.publicUrl, /^http:\/\/127\.0\.0\.1:\d+\/one$/);
    await visit(world, one, two, path.join(OUT_DIR, 'browser-path-mode.png'));
  } finally {
    await world.stop();
  }
});

test('a page\'s WebSocket reaches the app through the tunnel, in host and path mode', async () => {
  for (const relayOptions of [{ publicUrl: (port) => `http://*.tunnel.test:${port}` }, {}]) {
    const world = new World();
    const page = await browser.newPage();
    try {
      const [one] = await publish(world, relayOptions);
      // Upgrades need streams, which the tunnel carries once the relay has read their acceptance.
      await world.children[0].waitFor(/tunnel one speaks streams/);
      const live = await page.goto(`${one.publicUrl}/live`, { waitUntil: 'load' });
      assert.equal(live.status(), 200);
      await page.waitForFunction(() => document.getElementById('echo').textContent !== 'waiting',
        { timeout: 10000 });
      assert.equal(await page.$eval('#echo', (p) => p.textContent), 'one echoes: hello from the page');
    } finally {
      await page.close();
      await world.stop();
    }
  }
});

test('the dashboard lists the tunnels and follows their traffic without a reload', async () => {
  const world = new World();
  const page = await browser.newPage();
  try {
    const [one, two] = await publish(world, { publicUrl: (port) => `http://*.tunnel.test:${port}` });
    const relay = `http://tunnel.test:${one.publicUrl.split(':').pop()}`;
    // Two requests, one of them answered 500, sent to the relay's address with the tunnel's host.
    for (const target of ['/about', '/fail']) {
      await new Promise((resolve, reject) => {
        const url = new URL(two.publicUrl);
        http.get({ host: '127.0.0.1', port: url.port, path: target, headers: { host: url.host } }, (res) => {
          res.resume();
          res.on('end', resolve);
        }).on('error', reject);
      });
    }

    // A phone's screen: the rows become cards.
    await page.setViewport({ width: 390, height: 760, isMobile: true, hasTouch: true });
    await page.goto(`${relay}/dashboard`, { waitUntil: 'load' });
    await page.waitForSelector('tr[data-name="two"]');
    const names = await page.$$eval('#tunnels tr', (rows) => rows.map((r) => r.dataset.name));
    assert.deepEqual(names, ['one', 'two']);
    const row = (name) => page.$eval(`tr[data-name="${name}"]`,
      (tr) => Object.fromEntries([...tr.cells].map((td) => [td.dataset.label, td.textContent])));
    assert.equal((await row('two'))['Public URL'], two.publicUrl);
    assert.equal((await row('two')).Requests, '2');
    assert.equal((await row('two')).Errors, '1');
    assert.equal((await row('one')).Requests, '0');
    assert.equal((await row('one'))['Last request'], 'none yet');
    await page.screenshot({ path: path.join(OUT_DIR, 'dashboard-phone.png'), fullPage: true });

    // Traffic shows up on the next refresh, and the page itself is not loaded again.
    await page.evaluate(() => { window.stillHere = true; });
    const visitor = await browser.newPage();
    await visitor.goto(one.publicUrl);
    await visitor.close();
    await page.waitForFunction(() => document.querySelector('tr[data-name="one"] td[data-label="Requests"]')
      .textContent !== '0', { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.stillHere), true);

    await page.setViewport({ width: 1100, height: 360 });
    await page.screenshot({ path: path.join(OUT_DIR, 'dashboard.png') });
    const html = await page.content();
    assert.doesNotMatch(html, /lmb_/);
  } finally {
    await page.close();
    await world.stop();
  }
});
