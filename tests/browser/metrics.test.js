// /metrics of lumbro-relay read by a Prometheus text-format parser after a known load through a
// real tunnel, and /healthz.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const parsePrometheusTextFormat = require('parse-prometheus-text-format');

const { World } = require('./support');

function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function upgrade(relay, token, name) {
  return request(`${relay.url}/api/tunnel?name=${name}`, {
    headers: {
      connection: 'Upgrade',
      upgrade: 'websocket',
      'sec-websocket-version': '13',
      'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==',
      authorization: `Bearer ${token}`,
    },
  });
}

// family name -> the parsed family
function families(text) {
  return Object.fromEntries(parsePrometheusTextFormat(text).map((f) => [f.name, f]));
}

function value(family, labels = {}) {
  const metric = family.metrics.find((m) => Object.entries(labels).every(([k, v]) => (m.labels || {})[k] === v));
  assert.ok(metric, `${family.name} ${JSON.stringify(labels)}`);
  return Number(metric.value);
}

test('metrics count a known load', async () => {
  const world = new World();
  try {
    const relay = await world.startRelay();
    const one = await world.startTunnel(await world.startApp('one'), 'one');

    const load = [
      ...Array(3).fill([`${one.publicUrl}/`, {}, 200]),
      ...Array(2).fill([`${one.publicUrl}/nothing`, {}, 404]),
      [`${relay.url}/nobody/`, {}, 404],
      [one.publicUrl, {}, 308],
      [`${one.publicUrl}/submit`, { method: 'POST', body: 'who=ada',
        headers: { 'content-type': 'application/x-www-form-urlencoded' } }, 302],
    ];
    for (const [url, options, status] of load) assert.equal((await request(url, options)).status, status, url);
    assert.equal((await upgrade(relay, 'lmb_wrong', 'x1')).status, 401);
    assert.equal((await upgrade(relay, 'lmb_browser_test', 'metrics')).status, 409);

    const health = await request(`${relay.url}/healthz`);
    assert.equal(health.status, 200);
    assert.equal(health.text, 'ok\n');

    const res = await request(`${relay.url}/metrics`);
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/plain; version=0\.0\.4/);
    const m = families(res.text);

    assert.equal(value(m.lumbro_relay_tunnels), 1);
    // The health check counts; the /metrics request itself is still in flight.
    assert.equal(value(m.lumbro_relay_requests_total, { code: '2xx' }), 4);
    assert.equal(value(m.lumbro_relay_requests_total, { code: '3xx' }), 2);
    assert.equal(value(m.lumbro_relay_requests_total, { code: '4xx' }), 3);
    assert.equal(value(m.lumbro_relay_requests_total, { code: '5xx' }), 0);
    assert.equal(value(m.lumbro_relay_requests_in_flight), 1);
    assert.equal(value(m.lumbro_relay_upgrades_refused_total, { reason: 'invalid_token' }), 1);
    assert.equal(value(m.lumbro_relay_upgrades_refused_total, { reason: 'reserved_name' }), 1);
    assert.equal(value(m.lumbro_relay_upgrades_refused_total, { reason: 'name_taken' }), 0);
    assert.equal(value(m.lumbro_relay_received_bytes_total), 'who=ada'.length);
    assert.ok(value(m.lumbro_relay_sent_bytes_total) > 0);

    const histogram = m.lumbro_relay_request_duration_seconds;
    assert.equal(histogram.type, 'HISTOGRAM');
    const [h] = histogram.metrics;
    assert.equal(Number(h.count), 9);
    assert.equal(Number(h.buckets['+Inf']), 9);
    // Cumulative buckets never shrink as their bound grows.
    const counts = Object.keys(h.buckets).filter((b) => b !== '+Inf').map(Number).sort((a, b) => a - b)
      .map((bound) => Number(h.buckets[String(bound)]));
    assert.ok(counts.length > 5);
    for (let i = 1; i < counts.length; ++i) assert.ok(counts[i - 1] <= counts[i], `bucket ${i}`);
    assert.ok(counts[counts.length - 1] <= 9);
    assert.ok(Number(h.sum) > 0);

    // Neither the token nor a visitor's address.
    assert.doesNotMatch(res.text, /lmb_|127\.0\.0\.1/);
  } finally {
    await world.stop();
  }
});
