'use strict';

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DELAY_MS = 300;

const bridge = window.__BRIDGE__;
const mainContent = document.getElementById('main-content');
const pageBehindDialog = ['toolbar', 'depth-status-bar', 'company-info', 'main-content', 'footer'].map(
  function (id) { return document.getElementById(id); });

// A connection runs (or is being made): Disconnect stops it.
let connected = false;
// Its feed is subscribed: only then does the window show it as live.
let live = false;
// This connection has been live before: not live now means it is reconnecting.
let wasLive = false;
let protocol = null;
// The symbol whose book, tape and figures the page shows.
let bookSymbol = null;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;

const symbolInput = document.getElementById('symbol-input');
const connectBtn = document.getElementById('connect-btn');
const statusDot = document.getElementById('status-dot');
const statusText = document.getElementById('status-text');
const depthSlider = document.getElementById('depth-slider');
const depthValue = document.getElementById('depth-value');
const statsCheckbox = document.getElementById('stats-checkbox');
const aotCheckbox = document.getElementById('aot-checkbox');
const luldCheckbox = document.getElementById('luld-checkbox');
const luldDot = document.getElementById('luld-dot');
const settingsBtn = document.getElementById('settings-btn');

const settingsOverlay = document.getElementById('settings-overlay');
const settingsRemote = document.getElementById('settings-remote');
const settingsApiKey = document.getElementById('settings-apikey');
const apiKeyToggle = document.getElementById('apikey-toggle');
const settingsProtocol = document.getElementById('settings-protocol');
const settingsQuicUrl = document.getElementById('settings-quic-url');
const tunnelFields = document.getElementById('tunnel-fields');
const settingsTunnelQuicUrl = document.getElementById('settings-tunnel-quic-url');
const settingsTunnelHost = document.getElementById('settings-tunnel-host');
const settingsSave = document.getElementById('settings-save');
const settingsCancel = document.getElementById('settings-cancel');

const depthStatusBar = document.getElementById('depth-status-bar');
const companyInfo = document.getElementById('company-info');
const statsBar = document.getElementById('stats-bar');
const volumeBar = document.getElementById('volume-bar');

const statPressure = document.getElementById('stat-pressure');
const statZscore = document.getElementById('stat-zscore');
const statCum100 = document.getElementById('stat-cum100');
const statCum20 = document.getElementById('stat-cum20');
const statCum5 = document.getElementById('stat-cum5');
const statTicks = document.getElementById('stat-ticks');
const statVol = document.getElementById('stat-vol');
const statVwap = document.getElementById('stat-vwap');

const tobBid = document.getElementById('tob-bid');
const tobSpread = document.getElementById('tob-spread');
const tobAsk = document.getElementById('tob-ask');
const luldBar = document.getElementById('luld-bar');
const luldUp = document.getElementById('luld-up');
const luldDown = document.getElementById('luld-down');
const bookBody = document.getElementById('book-body');
const tasBody = document.getElementById('tas-body');
const spreadDisplay = document.getElementById('spread-display');
const updateCount = document.getElementById('update-count');

// Commands whose outcome the page does not use.
function fire(name, args) {
  bridge.invoke(name, args).catch(function () {});
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

function fmtPrice(p) {
  return p >= 1 ? p.toFixed(2) : p.toFixed(4);
}

function fmtVolume(v) {
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

function td(row, text, cls) {
  const cell = document.createElement('td');
  if (cls) cell.className = cls;
  cell.textContent = text;
  row.appendChild(cell);
  return cell;
}

// A value that rounds to zero has no sign.
function signed(v, decimals) {
  const text = v.toFixed(decimals);
  if (Number(text) === 0) return (0).toFixed(decimals);
  return (v >= 0 ? '+' : '') + text;
}

// An assigned text, even an equal one, is laid out and drawn anew; many figures stay the same from
// one update to the next.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setStat(el, text, cls) {
  setText(el, text);
  const className = cls ? 'stat-value ' + cls : 'stat-value';
  if (el.className !== className) el.className = className;
}

function trendClass(v, bullAbove, bearBelow) {
  if (v > bullAbove) return 'stat-bull';
  if (v < bearBelow) return 'stat-bear';
  return null;
}

function companyText(info) {
  let text = info.long_name;
  if (info.industry || info.category) {
    text += ' | ' + info.industry + ' / ' + info.category;
  }
  return text;
}

function showStatsBars(visible) {
  const display = visible ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
}

function hideLuldBar() {
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function showTunnelFields(protocol) {
  tunnelFields.style.display = protocol === 'quic-tunnel' ? 'flex' : 'none';
}

function exchangeCell(pairs, s) {
  if (s >= pairs.length) return '';
  return pairs[s][0] || 'L1';
}

function sizeCell(pairs, s) {
  return s < pairs.length ? String(pairs[s][1]) : '';
}

function renderBook(bids, asks) {
  const rows = document.createDocumentFragment();
  const count = Math.max(bids.length, asks.length);
  for (let i = 0; i < count; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidPairs = bid ? bid.exchanges : [];
    const askPairs = ask ? ask.exchanges : [];
    const subs = Math.max(bidPairs.length, askPairs.length, 1);
    const rowClass = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let s = 0; s < subs; s++) {
      const row = document.createElement('tr');
      row.className = rowClass;
      td(row, sizeCell(bidPairs, s), 'bid-size');
      td(row, exchangeCell(bidPairs, s));
      td(row, s === 0 && bid ? fmtPrice(bid.price) : '', 'bid-price');
      td(row, '\u2502');
      td(row, s === 0 && ask ? fmtPrice(ask.price) : '', 'ask-price');
      td(row, exchangeCell(askPairs, s));
      td(row, sizeCell(askPairs, s), 'ask-size');
      rows.appendChild(row);
    }
  }
  bookBody.replaceChildren(rows);
}

function updateStats(d) {
  setStat(statPressure, d.pressure.toFixed(2), trendClass(d.pressure, 1.05, 0.95));
  if (d.pressure_z === null || d.pressure_z === undefined) {
    setStat(statZscore, '--', null);
  } else {
    setStat(statZscore, signed(d.pressure_z, 2), trendClass(d.pressure_z, 1, -1));
  }
  setStat(statCum100, signed(d.cum100, 1), trendClass(d.cum100, 0.5, -0.5));
  setStat(statCum20, signed(d.cum20, 1), trendClass(d.cum20, 0.5, -0.5));
  setStat(statCum5, signed(d.cum5, 1), trendClass(d.cum5, 0.5, -0.5));
  let ticksClass = null;
  if (d.upticks > d.downticks + 2) ticksClass = 'stat-bull';
  else if (d.downticks > d.upticks + 2) ticksClass = 'stat-bear';
  setStat(statTicks, '\u2191' + d.upticks + ' \u2193' + d.downticks, ticksClass);
  if (d.total_volume > 0) setStat(statVol, fmtVolume(d.total_volume), null);
  if (d.vwap > 0) setStat(statVwap, fmtPrice(d.vwap), null);
}

function resetStats() {
  for (const el of [statPressure, statZscore, statCum100, statCum20, statCum5, statTicks,
                    statVol, statVwap]) {
    setStat(el, '--', null);
  }
}

function renderTrade(trade) {
  let cls = 'tas-flat';
  if (lastTradePrice !== null && trade.price > lastTradePrice) cls = 'tas-up';
  else if (lastTradePrice !== null && trade.price < lastTradePrice) cls = 'tas-down';
  lastTradePrice = trade.price;

  const row = document.createElement('tr');
  row.className = cls;
  td(row, trade.time);
  td(row, fmtPrice(trade.price), cls);
  td(row, String(trade.size), cls);
  td(row, trade.exchange || '');
  tasBody.insertBefore(row, tasBody.firstChild);
  while (tasBody.rows.length > MAX_TAS_ROWS) {
    tasBody.lastElementChild.remove();
  }
}

// Everything drawn from one symbol's data, emptied when another symbol's book is shown.
function clearBook() {
  lastBids = [];
  lastAsks = [];
  bookBody.replaceChildren();
  setText(tobBid, '--');
  setText(tobAsk, '--');
  setText(tobSpread, '--');
  setText(spreadDisplay, 'Spread: --');
  setText(updateCount, 'Updates: 0');
  resetStats();
  companyInfo.textContent = '';
  hideLuldBar();
  lastTradePrice = null;
  tasBody.replaceChildren();
}

function showBookOf(symbol) {
  if (symbol === bookSymbol) return;
  bookSymbol = symbol;
  clearBook();
}

function transportName(p) {
  if (p === 'quic') return 'QUIC';
  if (p === 'quic-tunnel') return 'Tunnel';
  return 'WebSocket';
}

function showConnection() {
  statusDot.className = connected && live ? 'connected' : 'disconnected';
  if (!connected) {
    statusText.textContent = 'Disconnected';
    connectBtn.textContent = 'Connect';
    connectBtn.className = '';
  } else {
    if (live) statusText.textContent = transportName(protocol);
    else statusText.textContent = wasLive ? 'Reconnecting\u2026' : 'Connecting\u2026';
    connectBtn.textContent = 'Disconnect';
    connectBtn.className = 'connected';
  }
  mainContent.classList.toggle('stale', connected && !live);
}

function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (!symbol) return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  lastTradePrice = null;
  tasBody.replaceChildren();
  resetStats();
  bridge.invoke('connect', { symbol: symbol, depth: parseInt(depthSlider.value, 10) })
    .catch(function (err) {
      statusText.textContent = 'Error: ' + errorText(err);
      connectBtn.disabled = false;
    });
}

function handleDisconnect() {
  connectBtn.disabled = true;
  bridge.invoke('disconnect', {})
    .catch(function (err) {
      statusText.textContent = 'Error: ' + errorText(err);
    })
    .finally(function () {
      connectBtn.disabled = false;
    });
}

function applyDepth(depth) {
  depthValue.textContent = String(depth);
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(function () {
    depthDebounceTimer = null;
    fire('set_depth', { depth: depth });
  }, DEPTH_DELAY_MS);
}

function adjustDepth(step) {
  const min = parseInt(depthSlider.min, 10);
  const max = parseInt(depthSlider.max, 10);
  const current = parseInt(depthSlider.value, 10);
  const depth = Math.min(max, Math.max(min, current + step));
  if (depth === current) return;
  depthSlider.value = String(depth);
  applyDepth(depth);
}

function settingsShown() {
  return !settingsOverlay.classList.contains('hidden');
}

function openSettings() {
  bridge.invoke('get_settings', {})
    .then(function (s) {
      settingsRemote.value = s.remote || '';
      settingsApiKey.value = s.api_key || '';
      settingsProtocol.value = s.protocol || 'quic';
      settingsQuicUrl.value = s.quic_url || '';
      settingsTunnelQuicUrl.value = s.tunnel_quic_url || '';
      settingsTunnelHost.value = s.tunnel_ibkr_host || '';
      showTunnelFields(s.protocol);
    }, function (err) {
      console.error('get_settings failed:', errorText(err));
    })
    .then(function () {
      settingsOverlay.classList.remove('hidden');
      setPageBehindInert(true);
      settingsApiKey.focus();
    });
}

// While the dialog is open the page behind it takes neither the focus nor a key.
function setPageBehindInert(inert) {
  for (const el of pageBehindDialog) el.inert = inert;
  document.body.classList.toggle('dialog-open', inert);
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
  setPageBehindInert(false);
}

function saveSettings() {
  settingsSave.disabled = true;
  bridge.invoke('save_settings', {
    remote: settingsRemote.value.trim(),
    apiKey: settingsApiKey.value,
    protocol: settingsProtocol.value,
    quicUrl: settingsQuicUrl.value.trim(),
    tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
    tunnelIbkrHost: settingsTunnelHost.value.trim(),
  })
    .then(function () {
      closeSettings();
    }, function (err) {
      alert('Failed to save settings: ' + errorText(err));
    })
    .finally(function () {
      settingsSave.disabled = false;
    });
}

function onDepthUpdate(d) {
  lastBids = d.bids;
  lastAsks = d.asks;
  renderBook(d.bids, d.asks);
  setText(tobBid, d.best_bid === null ? '--' : fmtPrice(d.best_bid));
  setText(tobAsk, d.best_ask === null ? '--' : fmtPrice(d.best_ask));
  setText(tobSpread, d.spread === null ? '--' : d.spread.toFixed(4));
  setText(updateCount, 'Updates: ' + d.update_count);
  setText(spreadDisplay, d.spread === null ? 'Spread: --' : 'Spread: $' + fmtPrice(d.spread));
  updateStats(d);
}

function onConnectionStatus(s) {
  showBookOf(s.symbol);
  connected = s.connected;
  protocol = s.protocol;
  // A new connection is live only once its feed says so; one that has ended is not.
  live = false;
  wasLive = false;
  showConnection();
  connectBtn.disabled = false;
}

// Sent first by every connect (not live, the new symbol) and then whenever the feed's
// subscription comes or goes.
function onFeedStatus(s) {
  showBookOf(s.symbol);
  // Not live is a connect under way or a feed retrying: either can be stopped like a connection.
  if (!s.live) connected = true;
  live = s.live;
  if (live) wasLive = true;
  showConnection();
  connectBtn.disabled = false;
}

function onLuldConnectionStatus(s) {
  luldDot.className = 'luld-dot ' + (s.connected ? 'connected' : 'disconnected');
  if (!s.connected) hideLuldBar();
}

function onLuldUpdate(u) {
  luldUp.textContent = fmtPrice(u.limit_up);
  luldDown.textContent = fmtPrice(u.limit_down);
  luldBar.style.display = 'flex';
}

function onDepthStatus(text) {
  if (typeof text === 'string' && text.length > 0) {
    depthStatusBar.textContent = text;
    depthStatusBar.classList.remove('hidden');
  } else {
    depthStatusBar.classList.add('hidden');
    depthStatusBar.textContent = '';
  }
}

function init() {
  bridge.invoke('get_state', {})
    .then(function (st) {
      if (typeof st.symbol === 'string' && st.symbol.length > 0) {
        symbolInput.value = st.symbol;
        bookSymbol = st.symbol;
      }
      depthSlider.value = String(st.depth);
      depthValue.textContent = String(st.depth);
      if (st.connected) {
        connected = true;
        live = st.live === true;
        wasLive = live;
        showConnection();
        if (live) statusText.textContent = st.symbol ? st.symbol : 'Connected';
      }
      if (st.company_info) {
        companyInfo.textContent = companyText(st.company_info);
      }
      statsCheckbox.checked = st.stats_visible;
      showStatsBars(st.stats_visible);
      aotCheckbox.checked = st.always_on_top;
    }, function (err) {
      console.error('init failed:', errorText(err));
    })
    .then(function () {
      if (!connected) symbolInput.focus();
    });
}

connectBtn.addEventListener('click', function () {
  if (connected) handleDisconnect();
  else handleConnect();
});

depthSlider.addEventListener('input', function () {
  applyDepth(parseInt(depthSlider.value, 10));
});

statsCheckbox.addEventListener('change', function () {
  showStatsBars(statsCheckbox.checked);
  fire('set_stats_visible', { visible: statsCheckbox.checked });
});

aotCheckbox.addEventListener('change', function () {
  fire('set_always_on_top', { enabled: aotCheckbox.checked });
});

luldCheckbox.addEventListener('change', function () {
  fire('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) hideLuldBar();
});

settingsBtn.addEventListener('click', openSettings);
settingsCancel.addEventListener('click', closeSettings);
settingsSave.addEventListener('click', saveSettings);

settingsOverlay.addEventListener('click', function (e) {
  if (e.target === settingsOverlay) closeSettings();
});

apiKeyToggle.addEventListener('click', function () {
  if (settingsApiKey.type === 'password') {
    settingsApiKey.type = 'text';
    apiKeyToggle.title = 'Hide key';
  } else {
    settingsApiKey.type = 'password';
    apiKeyToggle.title = 'Show key';
  }
});

settingsProtocol.addEventListener('change', function () {
  showTunnelFields(settingsProtocol.value);
});

symbolInput.addEventListener('keydown', function (e) {
  if (settingsShown()) return;
  if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    fire('close_window', {});
  } else if (e.key === 'Enter') {
    handleConnect();
  }
});

const NON_TEXT_INPUTS = ['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range',
                         'reset', 'submit'];

// A character typed into a field belongs to the field, never to the depth.
function inTextEntry(el) {
  if (!el) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
  return el.tagName === 'INPUT' && !NON_TEXT_INPUTS.includes(el.type);
}

document.addEventListener('keydown', function (e) {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    openSettings();
    return;
  }
  if (e.key === 'Escape') {
    if (settingsShown()) closeSettings();
    else openSettings();
    return;
  }
  if (settingsShown()) {
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      fire('close_window', {});
    }
    return;
  }
  if (document.activeElement === symbolInput) return;
  const typing = inTextEntry(document.activeElement);
  if (e.key === '+' || e.key === '=') {
    if (!typing) adjustDepth(1);
  } else if (e.key === '-') {
    if (!typing) adjustDepth(-1);
  } else if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    fire('close_window', {});
  }
});

bridge.listen('depth-update', function (e) { onDepthUpdate(e.payload); });
bridge.listen('connection-status', function (e) { onConnectionStatus(e.payload); });
bridge.listen('feed-status', function (e) { onFeedStatus(e.payload); });
bridge.listen('company-info', function (e) { companyInfo.textContent = companyText(e.payload); });
bridge.listen('trade-update', function (e) { renderTrade(e.payload); });
bridge.listen('luld-connection-status', function (e) { onLuldConnectionStatus(e.payload); });
bridge.listen('luld-update', function (e) { onLuldUpdate(e.payload); });
bridge.listen('depth-status', function (e) { onDepthStatus(e.payload); });

init();
