// The page's script and style sheet, served by tamrix-host itself: nothing
// comes from elsewhere, and no script is inline (the page's
// Content-Security-Policy allows only these files).
#include "host/outputs/web/web.h"

namespace tamrix::host {

// Two functions return the page's only script and style sheet as raw string literals, which
// WebSite::Get serves at /app.js and /style.css. The script opens an EventSource on /events and
// shows in the #live paragraph whether the stream is open or reconnecting. On each "reading" event
// it updates every element whose data-block matches the event's block. An element with a data-key
// gets that key's value, a data-field "status" element gets the status and the "bad" class while
// the block is down, and a data-field "time" element gets the time. The style sheet lays the cards
// out in a grid and colours the charts' bars.
std::string_view WebScript() {
  // Attributes come from WebSite::House and events from WebSite::Events. A data-key element whose
  // key the reading lacks keeps its old text, and an event that is not JSON is dropped. body's
  // data-updates counts handled events, starting from 0 when it is not set yet.
  return R"js("use strict";
// Live values: each reading of a block comes as a server-sent event and
// replaces the texts of that block's elements. Texts only (textContent): a
// block's name or a device's text never becomes markup.
(function () {
  const live = document.getElementById("live");
  if (!live || !window.EventSource) return;
  const show = function (text, state) {
    live.textContent = text;
    live.className = "conn " + state;
  };
  const events = new EventSource("/events");
  events.addEventListener("open", function () { show("live", "ok"); });
  events.addEventListener("error", function () { show("reconnecting", "down"); });
  events.addEventListener("reading", function (e) {
    let r;
    try { r = JSON.parse(e.data); } catch (x) { return; }
    for (const el of document.querySelectorAll("[data-block]")) {
      if (el.dataset.block !== r.block) continue;
      const key = el.dataset.key;
      if (key !== undefined) {
        if (Object.prototype.hasOwnProperty.call(r.values, key)) el.textContent = r.values[key];
      } else if (el.dataset.field === "status") {
        el.textContent = r.status;
        el.classList.toggle("bad", !r.up);
      } else if (el.dataset.field === "time") {
        el.textContent = r.time;
      }
    }
    document.body.dataset.updates = String(Number(document.body.dataset.updates || "0") + 1);
  });
})();
)js";
}

// Class names here (card, meta, bad, num, unit, conn ok or down, import, export, yield, days) are
// the ones the pages and the script write. min(100%, 340px) lets a column shrink to the screen's
// width instead of overflowing. "dl > div { display: contents }" puts each dt and dd pair straight
// into the dl's two-column grid.
std::string_view WebStyle() {
  return R"css(* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body { margin: 0; font-family: system-ui, "Liberation Sans", Arial, sans-serif; background: #f4f4f2;
       color: #1f2328; line-height: 1.35; overflow-wrap: anywhere; }
header { padding: 12px 16px 4px; }
h1 { font-size: 1.3rem; margin: 0 0 4px; }
h2 { font-size: 1.1rem; margin: 0 0 4px; }
main { padding: 4px 16px 24px; display: grid; gap: 12px;
       grid-template-columns: repeat(auto-fill, minmax(min(100%, 340px), 1fr)); }
.card, .month, table, img.chart, svg.bars { background: #fff; border-radius: 8px;
       box-shadow: 0 1px 2px rgba(0,0,0,.12); }
.card { padding: 12px 14px; min-width: 0; }
.meta { color: #57606a; font-size: .85rem; margin: 0 0 4px; }
.bad { color: #b42318; font-weight: 600; }
dl { margin: 8px 0 0; display: grid; grid-template-columns: 1fr auto; gap: 2px 12px; }
dl > div { display: contents; }
dt { color: #57606a; }
dd { margin: 0; text-align: right; white-space: nowrap; }
.num { font-variant-numeric: tabular-nums; font-weight: 600; }
.unit { color: #57606a; font-size: .85rem; }
nav { display: flex; flex-wrap: wrap; gap: 6px 14px; margin: 6px 0; }
a { color: #0b5cad; }
.conn { font-size: .8rem; margin: 0; color: #57606a; }
.conn.ok { color: #1a7f37; }
.conn.down { color: #b42318; }
img.chart, svg.bars { width: 100%; height: auto; display: block; grid-column: 1 / -1; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 4px 8px; text-align: left; border-bottom: 1px solid #eee; }
td.num { text-align: right; }
rect.import { fill: #dc2626; }
rect.export { fill: #16a34a; }
rect.yield { fill: #d97706; }
main > h2 { grid-column: 1 / -1; margin: 8px 0 0; }
table.days { grid-column: 1 / -1; }
table.days th, table.days td { white-space: nowrap; overflow-wrap: normal; padding: 4px 6px; }
)css";
}

}  // namespace tamrix::host
