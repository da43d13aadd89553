/*
 * Supplies the three parts of a live tunnel table: a JSON snapshot of the tunnels, the HTML page
 * and the script that fills it. The page carries the snapshot's URL in a data attribute; the
 * script reads it from there, fetches the snapshot every two seconds and rebuilds the rows. The
 * parts are tied together only by text, so a JSON member, element id or URL path renamed in one
 * must be renamed in the others.
 */
#include "relay/dashboard.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "relay/routing.hpp"
#include "relay/tunnel.hpp"

namespace lumbro::relay {

namespace json = boost::json;

std::string tunnels_json(const Routing& routing, const std::vector<std::shared_ptr<Tunnel>>& tunnels) {
    // Relaxed loads are enough because each counter is shown by itself and no other data is read
    // on the strength of it. The figures of one entry may therefore come from slightly different
    // moments.
    constexpr auto relaxed = std::memory_order_relaxed;
    json::array list;
    for (const auto& tunnel : tunnels) {
        const auto& stats = tunnel->stats;
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(stats.connected_since.time_since_epoch());
        // Loaded once into a local, so the test for 0 and the value written below cannot disagree
        // when a request arrives in between.
        auto last = stats.last_request_ms.load(relaxed);
        json::object entry;
        entry["name"] = tunnel->name();
        entry["public_url"] = routing.public_url(tunnel->name());
        entry["connected_since_ms"] = since.count();
        entry["requests"] = stats.requests.load(relaxed);
        entry["errors"] = stats.errors.load(relaxed);
        entry["bytes_in"] = stats.bytes_in.load(relaxed);
        entry["bytes_out"] = stats.bytes_out.load(relaxed);
        // 0 stands for no request so far. It goes out as null, which the script shows as "none
        // yet"; a plain 0 would be drawn as an age counted from the epoch.
        entry["last_request_ms"] = last == 0 ? json::value(nullptr) : json::value(last);
        list.emplace_back(std::move(entry));
    }
    // The snapshot carries its own time so that the script works out ages from the relay's clock
    // and a wrong clock in the browser does not distort them. With now_ms 65000 and a last request
    // at 5000, the script gets 60 s and shows "1 min ago".
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    json::object out;
    out["now_ms"] = now.count();
    // Keeps the order of `tunnels`, which is also the order of the rows, as the script does not
    // sort. With no tunnels this is an empty array, and the script then shows the page's "No
    // tunnel is connected." line.
    out["tunnels"] = std::move(list);
    return json::serialize(out);
}

// The page is a format string, so each literal brace in the CSS is doubled and {0} is the base
// path, used for both the script and the data URL. A base path of /r gives
// /r/dashboard/dashboard.js; it must not end in a slash, or the URL would hold two. The script is
// deferred because it looks up the body and the table as soon as it runs.
std::string live_dashboard_page(std::string_view base_path) {
    // base_path comes from --public-url, whose parser percent-encodes anything unsafe.
    return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>lumbro relay: tunnels</title>
<style>
body{{font-family:system-ui,sans-serif;margin:0;padding:1em;background:#f5f7fa;color:#1b2430}}
h1{{font-size:1.4em;margin:0 0 .2em}}
#status{{color:#5b6673;font-size:.9em;margin:0 0 1em}}
table{{border-collapse:collapse;width:100%;background:#fff;box-shadow:0 1px 3px #0002}}
th,td{{padding:.5em .7em;text-align:left;border-bottom:1px solid #e3e7ec;white-space:nowrap}}
th{{background:#eef1f5;font-size:.85em;text-transform:uppercase;letter-spacing:.03em}}
td.num{{text-align:right;font-variant-numeric:tabular-nums}}
td.err{{color:#b3261e;font-weight:600}}
a{{color:#1f5fbf}}
#empty{{padding:1em;background:#fff}}
@media (max-width:700px){{
 thead{{display:none}}
 table,tbody,tr,td{{display:block;width:auto}}
 tr{{margin:0 0 .8em;box-shadow:0 1px 3px #0002;background:#fff}}
 td{{border:0;padding:.25em .7em;white-space:normal;text-align:left}}
 td.num{{text-align:left}}
 td::before{{content:attr(data-label) ": ";font-weight:600;color:#5b6673}}
 td:first-child{{font-size:1.1em;padding-top:.6em}}
}}
</style>
<script src="{0}/dashboard/dashboard.js" defer></script>
</head>
<body data-source="{0}/dashboard/tunnels.json">
<h1>lumbro relay: tunnels</h1>
<p id="status">Loading…</p>
<table>
<thead><tr><th>Name</th><th>Public URL</th><th>Connected</th><th>Requests</th><th>Errors</th><th>In</th><th>Out</th><th>Last request</th></tr></thead>
<tbody id="tunnels"></tbody>
</table>
<p id="empty" hidden>No tunnel is connected.</p>
</body>
</html>
)",
                       base_path);
}

// The view refers to a string literal, so it stays valid for the whole run of the program. This
// text is not passed through a formatter, so its braces are single, unlike those of the page.
std::string_view live_dashboard_script() {
    // Cells are filled through textContent, so a tunnel name is shown as text and not parsed as
    // markup. Ages and sizes are rounded for reading: 3700 s becomes "1 h 1 min ago" and 1536
    // bytes "1.5 KiB". New rows are all built before they replace the old ones. When a fetch
    // fails, only the status line changes: the last rows stay, and the timer tries again.
    return R"JS("use strict";
const source = document.body.dataset.source;
const rows = document.getElementById("tunnels");
const status = document.getElementById("status");
const empty = document.getElementById("empty");

function ago(ms, now) {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return s + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min ago";
  return Math.floor(s / 86400) + " d ago";
}

function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
}

function cell(label, text, cls, title) {
  const td = document.createElement("td");
  td.dataset.label = label;
  if (cls) td.className = cls;
  if (title) td.title = title;
  if (text instanceof Node) td.append(text); else td.textContent = text;
  return td;
}

function draw(data) {
  const now = data.now_ms;
  const fresh = data.tunnels.map((t) => {
    const tr = document.createElement("tr");
    tr.dataset.name = t.name;
    const link = document.createElement("a");
    link.href = t.public_url;
    link.textContent = t.public_url;
    tr.append(
      cell("Name", t.name),
      cell("Public URL", link),
      cell("Connected", ago(t.connected_since_ms, now), "", new Date(t.connected_since_ms).toISOString()),
      cell("Requests", String(t.requests), "num"),
      cell("Errors", String(t.errors), t.errors > 0 ? "num err" : "num"),
      cell("In", bytes(t.bytes_in), "num"),
      cell("Out", bytes(t.bytes_out), "num"),
      cell("Last request", t.last_request_ms === null ? "none yet" : ago(t.last_request_ms, now), "",
           t.last_request_ms === null ? "" : new Date(t.last_request_ms).toISOString()));
    return tr;
  });
  rows.replaceChildren(...fresh);
  empty.hidden = fresh.length > 0;
  const n = data.tunnels.length;
  status.textContent = n + (n === 1 ? " tunnel" : " tunnels") + " connected · updated " +
    new Date(now).toLocaleTimeString();
}

async function refresh() {
  try {
    const res = await fetch(source, { cache: "no-store" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    draw(await res.json());
  } catch (e) {
    status.textContent = "Cannot reach the relay (" + e.message + "); retrying.";
  }
}

refresh();
setInterval(refresh, 2000);
)JS";
}

}  // namespace lumbro::relay
