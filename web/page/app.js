// The control page: logs in, draws one block of input buttons per output from the server's state,
// switches, renames, frees locks and sends the routing again through the JSON API, and follows every
// change through the server's push stream.
//
// Parts, in order: the theme; calls and messages; the grid; names; taps; locks and resend; plain
// words for what happened; rendering; the push stream; login; the preset row. Other rows above the grid put their
// section into #above-grid and follow the state with kivo.onState(fn).
'use strict';

const INPUTS = 16;
const TARGETS = ['1', '2', 'both'];  // the two outputs and "both outputs"

const $ = (id) => document.getElementById(id);
let state = null;
let stream = null;
let retry = null;
let quiet = null;  // fires when the stream has said nothing for too long
// The server sends a state or a beat at least every 15 s; past two of them and a margin, the server
// or the way to it is gone even though no connection was closed (a hung machine, a pulled cable).
const QUIET_LIMIT_MS = 40000;
let messageTimer = null;
const stateListeners = [];

// ---- Theme: the phone's preference, or the switch's last choice (remembered) ----------------------

const THEME_KEY = 'kivo-theme';
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function storedTheme() {
  try { return localStorage.getItem(THEME_KEY); } catch (e) { return null; }
}

function applyTheme() {
  const chosen = storedTheme();
  const dark = chosen === 'dark' || chosen === 'light' ? chosen === 'dark' : darkQuery.matches;
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  const button = $('theme');
  if (button) {
    button.textContent = dark ? 'Light' : 'Dark';
    button.setAttribute('aria-pressed', dark ? 'true' : 'false');
  }
}

function switchTheme() {
  const dark = document.documentElement.dataset.theme === 'dark';
  try { localStorage.setItem(THEME_KEY, dark ? 'light' : 'dark'); } catch (e) { /* not kept */ }
  applyTheme();
}

applyTheme();
darkQuery.addEventListener('change', applyTheme);

// A request the browser could not send within this time is given up, never sent later: a browser
// holds a request back while all its connections to the server are busy.
const CALL_LIMIT_MS = 10000;
const TOO_LATE = 'The server did not answer in time.';

async function call(path, body, limit = CALL_LIMIT_MS, method = body === undefined ? 'GET' : 'POST') {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limit);
  const options = { credentials: 'same-origin', headers: {}, signal: abort.signal, method };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let res;
  let data = null;
  try {
    res = await fetch(path, options);
    try { data = await res.json(); } catch (e) { /* 204 and friends have no body */ }
  } catch (e) {
    const error = abort.signal.aborted ? TOO_LATE : 'The server cannot be reached.';
    return { status: 0, data: { error } };
  } finally {
    clearTimeout(timer);
  }
  return { status: res.status, data };
}

// A message over the page, at the bottom of the screen wherever the page is scrolled: an error is
// seen where the finger is, not below the grid.
function say(text, bad) {
  const m = $('message');
  m.textContent = text;
  m.classList.toggle('error', !!bad);
  m.hidden = !text;
  clearTimeout(messageTimer);
  if (text) messageTimer = setTimeout(() => { m.hidden = true; m.textContent = ''; }, bad ? 8000 : 4000);
}

// Asks before something that cannot be taken back; resolves true for OK.
function ask(text, okLabel) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = okLabel;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    $('confirm-no').focus();
  });
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- The grid: one block per output (and one for both), each input a button with its whole name ---

function buildMatrix() {
  const m = $('matrix');
  m.textContent = '';
  TARGETS.forEach((o) => {
    const block = el('div', 'target');
    block.dataset.output = o;
    const head = el('div', 'head out-head');
    head.dataset.output = o;
    head.append(el('span', 'out-name', o === 'both' ? 'Both outputs' : ''), el('span', 'lock-badge'));
    const cells = el('div', 'cells');
    for (let i = 1; i <= INPUTS; i++) {
      const cell = el('button', 'cell');
      cell.type = 'button';
      cell.dataset.output = o;
      cell.dataset.input = i;
      cell.append(el('span', 'num', String(i)), el('span', 'cell-label'));
      cell.addEventListener('click', () => route(o, i, cell));
      cells.append(cell);
    }
    block.append(head, cells);
    m.append(block);
  });
  const names = $('name-list');
  names.textContent = '';
  const row = (kind, index, number) => {
    const r = el('div', 'name-row');
    r.append(el('span', 'num', number), editable(kind, index));
    names.append(r);
  };
  for (let i = 1; i <= INPUTS; i++) row('input', i, String(i));
  for (let o = 1; o <= 2; o++) row('output', o, 'Out ' + o);
}

// A name that turns into a text field when tapped; Enter or leaving the field saves it.
function editable(kind, index) {
  const span = el('span', kind === 'input' ? 'in-label' : 'out-label');
  span.dataset.kind = kind;
  span.dataset.index = index;
  span.tabIndex = 0;
  span.title = 'Rename';
  const start = () => {
    if (span.querySelector('input')) return;
    const field = el('input', 'rename');
    const before = span.textContent;  // another face may rename it while the field is open
    field.value = before;
    field.setAttribute('aria-label', 'New name');
    let done = false;
    const finish = async (save) => {
      if (done) return;
      done = true;
      const typed = field.value;
      const label = typed.trim();
      field.remove();
      render();
      // A name left as it was is not saved, even one with blanks at its ends (from another face),
      // nor one renamed elsewhere meanwhile: saving the old text would undo that rename.
      const current = labelOf(kind, index);
      if (!save || !label || typed === before || typed === current || label === current) return;
      const r = await call('/api/label', { kind, index, label });
      if (r.status === 401) return showLogin();
      say(r.status === 200 ? '' : errorText(r), r.status !== 200);
    };
    field.addEventListener('keydown', (ev) => {
      // Kept from the name around the field, whose Enter would open the field again.
      ev.stopPropagation();
      if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
      if (ev.key === 'Escape') finish(false);
    });
    field.addEventListener('blur', () => finish(true));
    span.textContent = '';
    span.append(field);
    field.focus();
    field.select();
  };
  span.addEventListener('click', start);
  span.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && ev.target === span) start(); });
  return span;
}

function labelOf(kind, index) {
  if (!state) return '';
  const list = kind === 'input' ? state.inputs : state.outputs;
  return list[index - 1].label;
}

function errorText(r) {
  return (r.data && r.data.error) ? r.data.error : 'The server answered ' + r.status + '.';
}

// Taps go out one after another, in the order they were made: sent side by side, they could reach
// the server in any order and leave an output showing an earlier tap than the last. Each keeps its
// own time limit from the moment it was made, and a logout drops those still waiting.
let taps = Promise.resolve();
let tapRound = 0;

function route(output, input, cell) {
  cell.classList.add('busy');
  const deadline = Date.now() + CALL_LIMIT_MS;
  const round = tapRound;
  const send = () => sendRoute(output, input, cell, deadline, round);
  taps = taps.then(send, send);
}

async function sendRoute(output, input, cell, deadline, round) {
  const left = deadline - Date.now();
  if (round !== tapRound || left <= 0) {
    cell.classList.remove('busy');
    if (round === tapRound) failed(cell, TOO_LATE);
    return;
  }
  const r = await call('/api/route', { output: output === 'both' ? 'both' : Number(output), input }, left);
  cell.classList.remove('busy');
  if (r.status === 401) return showLogin();
  if (r.status === 200) return;
  const what = targetName(output) + ' ← ' + inputName(input);
  failed(cell, 'Not switched (' + what + '): ' + (r.status === 423 ? lockText(output) : errorText(r)));
}

// An error after a tap: the cell is marked and the message shown over the page.
function failed(cell, text) {
  cell.classList.add('failed');
  setTimeout(() => cell.classList.remove('failed'), 3000);
  say(text, true);
}

// ---- Locks and resend ----------------------------------------------------------------------------

function holderName(lock) {
  return lock && lock.holder ? 'panel ' + lock.holder : 'a panel';
}

function lockText(output) {
  if (!state) return 'the output is locked by a panel.';
  const outs = output === 'both' ? [1, 2] : [Number(output)];
  const held = outs.filter((o) => state.outputs[o - 1].lock);
  if (!held.length) return 'the output is locked by a panel.';
  return held.map((o) => state.outputs[o - 1].label + ' is locked by ' + holderName(state.outputs[o - 1].lock))
    .join('; ') + '.';
}

async function forceUnlock(output) {
  const o = state && state.outputs[output - 1];
  if (!o || !o.lock) return;
  const ok = await ask('Free the lock ' + holderName(o.lock) + ' holds on ' + o.label +
                       '? That panel may expect the output to stay as it set it.', 'Unlock');
  if (!ok) return;
  const r = await call('/api/unlock', { output });
  if (r.status === 401) return showLogin();
  say(r.status === 200 ? o.label + ' unlocked.' : errorText(r), r.status !== 200);
}

async function resend() {
  const known = state ? state.outputs.filter((o) => o.input !== null) : [];
  const what = known.map((o) => o.label + ' ← ' + inputName(o.input)).join(', ');
  if (!known.length) return say('Nothing to send: the routing is not known yet.', true);
  const ok = await ask('Send the routing again to the selector (' + what + ')? Use this after the ' +
                       'selector was switched off and on.', 'Send again');
  if (!ok) return;
  const r = await call('/api/resend', {});
  if (r.status === 401) return showLogin();
  say(r.status === 200 ? 'Sent again: ' + what + '.' : 'Not sent: ' + errorText(r), r.status !== 200);
}

// ---- Plain words for what happened ---------------------------------------------------------------

function inputName(i) {
  return state ? state.inputs[i - 1].label : 'input ' + i;
}

function targetName(o) {
  if (o === 'both') return 'Both outputs';
  return state ? state.outputs[Number(o) - 1].label : 'Output ' + o;
}

// Who asked, as the server names it ("router 192.0.2.5:51234", "client 192.0.2.9", "web 192.0.2.7").
function sourceText(by) {
  if (!by) return '';
  const [kind, ...rest] = by.split(' ');
  const where = rest.join(' ');
  const host = where.replace(/^\[(.*)\]:\d+$/, '$1').replace(/^([^:]*):\d+$/, '$1');
  switch (kind) {
    case 'router': return 'panel ' + host;
    case 'client': return 'line client ' + where;
    case 'web': return 'web page ' + where;
    case 'window': return 'the server window';
    case 'start-up': return 'start-up';
    case 'raw': return 'raw command';
    default: return by;
  }
}

// One line for the change from `before` to `after`, or '' when nothing an operator follows changed.
function changeText(before, after) {
  if (!before) return '';
  const moved = after.outputs.filter((o, k) => o.input !== null && o.input !== before.outputs[k].input);
  if (moved.length) {
    const same = moved.length === 2 && moved[0].input === moved[1].input && moved[0].by === moved[1].by;
    const who = (o) => (o.by ? ' (' + sourceText(o.by) + ')' : '');
    if (same) return 'Both outputs ← ' + after.inputs[moved[0].input - 1].label + who(moved[0]);
    return moved.map((o) => o.label + ' ← ' + after.inputs[o.input - 1].label + who(o)).join('; ');
  }
  const locks = after.outputs.filter((o, k) => !!o.lock !== !!before.outputs[k].lock);
  if (locks.length)
    return locks.map((o) => o.label + (o.lock ? ' locked by ' + holderName(o.lock) : ' unlocked')).join('; ');
  if (after.serial !== before.serial)
    return after.serial === 'up' ? 'The serial line is back.' : 'The serial line is down: nothing can be switched.';
  return '';
}

// ---- Rendering -----------------------------------------------------------------------------------

function sinceText(iso) {
  if (!iso) return '';
  const t = new Date(iso);
  if (isNaN(t)) return '';
  const sameDay = t.toDateString() === new Date().toDateString();
  return ' since ' + (sameDay ? t.toLocaleTimeString() : t.toLocaleString());
}

function renderNow(s) {
  const now = $('now');
  now.textContent = '';
  s.outputs.forEach((o) => {
    const card = el('div', 'out-card');
    card.dataset.output = o.index;
    card.dataset.input = o.input === null ? '' : o.input;
    card.classList.toggle('locked', !!o.lock);
    const top = el('div', 'card-top');
    top.append(el('span', 'caption', o.label));
    if (o.by && !o.lock) top.append(el('span', 'by', 'by ' + sourceText(o.by)));
    card.append(top);
    const shows = el('div', 'shows');
    if (o.input === null) shows.append(el('span', 'unknown', 'not known yet'));
    else shows.append(el('span', 'big', String(o.input)), el('span', 'what', s.inputs[o.input - 1].label));
    card.append(shows);
    if (o.lock) {
      const lock = el('div', 'lock-line');
      lock.append(el('span', 'lock-holder', 'Locked by ' + holderName(o.lock)));
      const free = el('button', 'unlock', 'Unlock');
      free.type = 'button';
      free.dataset.output = o.index;
      free.addEventListener('click', () => forceUnlock(o.index));
      lock.append(free);
      card.append(lock);
    }
    now.append(card);
  });
}

function render(before) {
  if (!state) return;
  const s = state;
  // Stuck: the device is open but takes no bytes (amber, as something to look at, not yet lost).
  const serial = s.serial === 'up' || s.serial === 'stuck' ? s.serial : 'down';
  $('serial').textContent =
      (serial === 'stuck' ? 'Serial line not taking bytes' : 'Serial line ' + serial) + sinceText(s.serialSince);
  $('serial-dot').className = 'dot ' + (serial === 'up' ? 'good' : serial === 'stuck' ? 'stuck' : 'bad');
  const c = s.client || {};
  $('client').textContent =
      c.state === 'connected' ? 'Line client connected from ' + c.address
    : c.state === 'waiting' ? 'Line client: waiting for a connection'
    : 'Line client: not served';
  $('client-dot').className = 'dot ' + (c.state === 'connected' ? 'good' : c.state === 'waiting' ? 'idle' : 'bad');
  $('status').textContent = s.status || '';
  $('status').title = s.status || '';  // the line shows what fits; the whole text on hover
  const said = changeText(before, s);
  if (said) $('said').textContent = said;

  renderNow(s);

  document.querySelectorAll('.in-label, .out-label[data-kind]').forEach((span) => {
    if (span.querySelector('input')) return;  // being renamed
    span.textContent = labelOf(span.dataset.kind, Number(span.dataset.index));
  });
  const in1 = s.outputs[0].input;
  const in2 = s.outputs[1].input;
  document.querySelectorAll('.target').forEach((block) => {
    const o = block.dataset.output;
    const outs = o === 'both' ? s.outputs : [s.outputs[Number(o) - 1]];
    const held = outs.filter((x) => x.lock);
    block.classList.toggle('locked', held.length > 0);
    if (o !== 'both') block.querySelector('.out-name').textContent = outs[0].label;
    block.querySelector('.lock-badge').textContent =
      held.length ? 'Locked by ' + held.map((x) => holderName(x.lock)).join(', ') : '';
  });
  document.querySelectorAll('.cell').forEach((cell) => {
    const i = Number(cell.dataset.input);
    const o = cell.dataset.output;
    const on = o === 'both' ? (in1 === i && in2 === i) : s.outputs[Number(o) - 1].input === i;
    cell.classList.toggle('on', on);
    cell.setAttribute('aria-pressed', on ? 'true' : 'false');
    cell.lastChild.textContent = s.inputs[i - 1].label;
    cell.setAttribute('aria-label', targetName(o) + ' ← ' + i + ' ' + s.inputs[i - 1].label);
  });
  stateListeners.forEach((fn) => fn(s));
}

// Takes a state from the server and shows it, saying in plain words what changed.
function take(next) {
  const before = state;
  state = next;
  render(before);
}

function stopFollowing() {
  if (stream) { stream.close(); stream = null; }
  clearTimeout(retry);
  clearTimeout(quiet);
}

// Each word from the server shows it is still there; silence past the limit shows the page is
// offline and opens a new stream (the old one may never learn that its connection is dead).
function heard() {
  clearTimeout(quiet);
  quiet = setTimeout(() => { $('offline').hidden = false; follow(); }, QUIET_LIMIT_MS);
}

function follow() {
  stopFollowing();
  if (document.hidden) return;  // a hidden tab follows again once it is shown
  stream = new EventSource('/api/events');
  heard();
  stream.addEventListener('beat', heard);
  stream.onmessage = (ev) => {
    heard();
    $('offline').hidden = true;
    let next;
    try { next = JSON.parse(ev.data); } catch (e) { return; }
    take(next);
  };
  stream.onerror = () => {
    $('offline').hidden = false;
    if (stream.readyState !== EventSource.CLOSED) return;  // the browser reconnects by itself
    // Refused (logged out, too many pages): find out which, then try again later.
    stream = null;
    retry = setTimeout(start, 3000);
  };
}

function showLogin() {
  tapRound++;  // taps made before are not sent with the next login
  stopFollowing();
  $('main-view').hidden = true;
  $('logout').hidden = true;
  $('login-view').hidden = false;
  $('password').focus();
}

async function start() {
  const r = await call('/api/state');
  if (r.status === 401) return showLogin();
  if (r.status !== 200) {
    // The offline line is in the main view: shown, so that the page is never blank.
    $('login-view').hidden = true;
    $('main-view').hidden = false;
    $('offline').hidden = false;
    clearTimeout(retry);
    retry = setTimeout(start, 3000);
    return;
  }
  $('login-view').hidden = true;
  $('main-view').hidden = false;
  $('logout').hidden = false;
  $('offline').hidden = true;
  take(r.data);
  follow();
}

// A browser opens at most six connections to a site: a page in a hidden tab lets go of its push
// stream, so that tabs left open cannot take every connection and hold back the next click.
document.addEventListener('visibilitychange', () => {
  if (!$('login-view').hidden) return;  // the login form has no stream
  // What the page shows while hidden is not followed: marked offline until a fresh state is in,
  // which may take until the call's limit when the server has gone silent.
  $('offline').hidden = false;
  if (document.hidden) stopFollowing();
  else start();
});

// For the rows other parts of the page add above the grid.
window.kivo = { call, say, ask, state: () => state, onState: (fn) => stateListeners.push(fn) };

document.addEventListener('DOMContentLoaded', () => {
  applyTheme();
  buildMatrix();
  $('theme').addEventListener('click', switchTheme);
  $('resend').addEventListener('click', resend);
  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const field = $('password');
    const r = await call('/api/login', { password: field.value });
    field.value = '';
    if (r.status === 204) {
      $('login-error').textContent = '';
      return start();
    }
    $('login-error').textContent =
        r.status === 401 ? 'Wrong password.'
      : r.status === 429 ? 'Too many wrong passwords: wait a minute.'
      : errorText(r);
  });
  $('logout').addEventListener('click', async () => {
    // Only an answer ends the session; with the server out of reach the page stays logged in
    // and says so, since the session would still be valid on the server.
    const r = await call('/api/logout', {});
    if (r.status === 204 || r.status === 401) showLogin();
    else say(errorText(r), true);
  });
  start();
});

// ---- The preset row: one tap recalls a stored routing ---------------------------------------------
//
// A button per preset above the grid, with its whole name. "Save current routing as preset" asks for a
// name. Rename and delete only in the edit mode (and a delete asks first), so that a tap during the
// show never changes a preset.
(function presetRow() {
  let editing = false;
  let shown = '';  // the presets last drawn, as JSON: the row is drawn again only when they change

  const presetPath = (name) => '/api/presets/' + encodeURIComponent(name);

  function presetText(p) {
    return Object.keys(p.outputs).map((o) => targetName(o) + ' ← ' + inputName(p.outputs[o])).join(', ');
  }

  // Asks for a name in the name dialog; resolves the text, or null when cancelled.
  function askName(title, value) {
    const dialog = $('preset-dialog');
    const field = $('preset-name');
    $('preset-dialog-title').textContent = title;
    field.value = value;
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok' ? field.value.trim() : null),
                              { once: true });
      dialog.showModal();
      field.focus();
      field.select();
    });
  }

  async function recall(p, button) {
    button.classList.add('busy');
    const r = await call(presetPath(p.name) + '/recall', {});
    button.classList.remove('busy');
    if (r.status === 401) return showLogin();
    if (r.status === 200) return say('Preset ' + p.name + ': ' + presetText(p) + '.');
    button.classList.add('failed');
    setTimeout(() => button.classList.remove('failed'), 2000);
    say('Preset ' + p.name + ' not recalled: ' +
        (r.status === 423 ? lockText(Object.keys(p.outputs).length === 2 ? 'both' : Object.keys(p.outputs)[0]) : errorText(r)), true);
  }

  async function save() {
    if (!state || !state.outputs.some((o) => o.input !== null))
      return say('Nothing to save: the routing is not known yet.', true);
    const name = await askName('Save current routing as preset', '');
    if (!name) return;
    const r = await call('/api/presets', { name, from: 'current' });
    if (r.status === 401) return showLogin();
    say(r.status === 201 ? 'Saved as preset ' + name + '.' : 'Not saved: ' + errorText(r), r.status !== 201);
  }

  async function rename(p) {
    const name = await askName('Rename preset ' + p.name, p.name);
    if (!name || name === p.name) return;
    const r = await call(presetPath(p.name), { name }, CALL_LIMIT_MS, 'PUT');
    if (r.status === 401) return showLogin();
    say(r.status === 200 ? 'Renamed to ' + name + '.' : 'Not renamed: ' + errorText(r), r.status !== 200);
  }

  async function remove(p) {
    if (!await ask('Delete the preset ' + p.name + ' (' + presetText(p) + ')?', 'Delete')) return;
    const r = await call(presetPath(p.name), undefined, CALL_LIMIT_MS, 'DELETE');
    if (r.status === 401) return showLogin();
    say(r.status === 204 ? 'Preset ' + p.name + ' deleted.' : 'Not deleted: ' + errorText(r), r.status !== 204);
  }

  function draw(s) {
    const presets = (s && s.presets) || [];
    // Input names are part of each button's title.
    const now = JSON.stringify([presets, editing, s && s.inputs, s && s.outputs.map((o) => o.label)]);
    if (now === shown) return;
    shown = now;
    const row = $('preset-row');
    row.textContent = '';
    row.classList.toggle('editing', editing);
    $('preset-empty').hidden = presets.length > 0;
    $('preset-edit').hidden = presets.length === 0 && !editing;
    $('preset-edit').textContent = editing ? 'Done' : 'Edit';
    $('preset-edit').setAttribute('aria-pressed', editing ? 'true' : 'false');
    presets.forEach((p) => {
      const item = el('div', 'preset');
      const button = el('button', 'preset-button', p.name);
      button.type = 'button';
      button.title = presetText(p);
      button.dataset.name = p.name;
      if (editing) {
        button.disabled = true;  // no recall while editing
        const renameButton = el('button', 'secondary preset-rename', 'Rename');
        renameButton.type = 'button';
        renameButton.addEventListener('click', () => rename(p));
        const deleteButton = el('button', 'secondary preset-delete', 'Delete');
        deleteButton.type = 'button';
        deleteButton.addEventListener('click', () => remove(p));
        item.append(button, renameButton, deleteButton);
      } else {
        button.addEventListener('click', () => recall(p, button));
        item.append(button);
      }
      row.append(item);
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    const section = el('section', 'presets card');
    section.id = 'presets';
    section.setAttribute('aria-label', 'Presets');
    const head = el('div', 'presets-head');
    head.append(el('h2', '', 'Presets'));
    const saveButton = el('button', 'secondary', 'Save current routing as preset');
    saveButton.id = 'preset-save';
    saveButton.type = 'button';
    saveButton.addEventListener('click', save);
    const editButton = el('button', 'secondary', 'Edit');
    editButton.id = 'preset-edit';
    editButton.type = 'button';
    editButton.addEventListener('click', () => { editing = !editing; draw(state); });
    head.append(saveButton, editButton);
    const row = el('div', 'preset-row');
    row.id = 'preset-row';
    const empty = el('p', 'hint', 'No presets yet: set the routing, then save it as a preset.');
    empty.id = 'preset-empty';
    section.append(head, row, empty);
    $('above-grid').append(section);
    draw(state);
    window.kivo.onState(draw);
  });
})();
