// The Kelvane explorer page: builds its controls from /parameters, asks the
// tool for a drawing whenever a setting changes (one request at a time, the
// newest settings next), and shows the photo and the drawing for comparison.
"use strict";

window.kelvaneDrawCount = 0;
window.kelvaneLastDrawMs = 0;

const $ = (id) => document.getElementById(id);
const statusLine = $("status");
const canvas = $("drawing");
const photo = $("photo");
const viewport = $("viewport");
const stage = $("stage");

let parameters = [];       // every setting, prefilter first, as /parameters gives them
let directions = [];
let presets = [];
let currentPreset = null;  // the preset the settings started from, for /command
let photoInfo = { width: 0, height: 0, name: "photo", map: false };

function say(text) {
  statusLine.textContent = text;
}

function nameOf(parameter) {
  return parameter.option.replace(/^--/, "");
}

// ---------------------------------------------------------------------
// Controls

const GROUPS = { all: 255, none: 0, axes: 3, diagonals: 12, slopes: 240 };

function maskOf(text) {
  if (/^\d+$/.test(text)) return Number(text);
  let mask = 0;
  for (const name of text.split(",")) {
    if (name in GROUPS) mask |= GROUPS[name];
    const direction = directions.find((d) => d.name === name);
    if (direction) mask |= direction.bit;
  }
  return mask;
}

function element(tag, attributes, text) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function helpFor(parameter, id) {
  return element("p", { id: id, class: "help" },
    `${parameter.help} Range ${parameter.range}, default ${parameter.default}.`);
}

// Each builder returns { node, get(): text as on the command line, set(text) }.
function numberControl(parameter) {
  const name = nameOf(parameter);
  const node = element("div", { class: "setting number-setting" });
  const label = element("label", { for: "ctl-" + name }, name);
  const numberLabel = element("label", { for: "num-" + name, class: "visually-hidden" }, name + " value");
  const slider = element("input", { type: "range", id: "ctl-" + name, min: parameter.min, max: parameter.max,
    step: 1, "aria-describedby": "help-" + name });
  const field = element("input", { type: "number", id: "num-" + name, min: parameter.min, max: parameter.max,
    step: parameter.kind === "integer" ? 1 : "any", "aria-describedby": "help-" + name });
  const row = element("div", { class: "slider-row" });
  row.append(slider, numberLabel, field);
  node.append(label, row, helpFor(parameter, "help-" + name));
  slider.addEventListener("input", () => {
    field.value = slider.value;
    changed();
  });
  field.addEventListener("input", () => {
    if (field.value !== "") slider.value = field.value;
    changed();
  });
  return {
    node,
    // An empty or mistyped field goes to the tool as typed, so its message shows.
    get: () => (field.value !== "" ? field.value : field.validity.badInput ? "?" : ""),
    set: (text) => { field.value = text; slider.value = text; },
  };
}

function colourControl(parameter) {
  const name = nameOf(parameter);
  const node = element("div", { class: "setting" });
  const input = element("input", { type: "color", id: "ctl-" + name, "aria-describedby": "help-" + name });
  node.append(element("label", { for: "ctl-" + name }, name), input, helpFor(parameter, "help-" + name));
  input.addEventListener("input", changed);
  return { node, get: () => input.value.replace(/^#/, ""), set: (text) => { input.value = "#" + text; } };
}

function choiceControl(parameter) {
  const name = nameOf(parameter);
  const node = element("div", { class: "setting" });
  const select = element("select", { id: "ctl-" + name, "aria-describedby": "help-" + name });
  for (const choice of parameter.choices) select.append(element("option", { value: choice }, choice));
  node.append(element("label", { for: "ctl-" + name }, name), select, helpFor(parameter, "help-" + name));
  select.addEventListener("change", changed);
  return { node, get: () => select.value, set: (text) => { select.value = text; } };
}

function directionsControl(parameter) {
  const name = nameOf(parameter);
  const node = element("fieldset", { class: "setting directions", "aria-describedby": "help-" + name });
  node.append(element("legend", {}, name));
  const boxes = [];
  for (const direction of directions) {
    const id = "ctl-direction-" + direction.name;
    const box = element("input", { type: "checkbox", id: id, title: direction.help });
    const label = element("label", { for: id, title: direction.help }, direction.name);
    const item = element("span", { class: "direction" });
    item.append(box, label);
    node.append(item);
    box.addEventListener("change", changed);
    boxes.push({ box, direction });
  }
  node.append(helpFor(parameter, "help-" + name));
  return {
    node,
    get: () => {
      const mask = boxes.reduce((m, b) => (b.box.checked ? m | b.direction.bit : m), 0);
      const group = Object.keys(GROUPS).find((g) => GROUPS[g] === mask);
      if (group) return group;
      return boxes.filter((b) => b.box.checked).map((b) => b.direction.name).join(",");
    },
    set: (text) => {
      const mask = maskOf(text);
      for (const b of boxes) b.box.checked = (mask & b.direction.bit) !== 0;
    },
  };
}

const BUILDERS = { integer: numberControl, number: numberControl, colour: colourControl,
  choice: choiceControl, directions: directionsControl };
const controls = new Map();  // option name without dashes -> control

// A refused value is shown beside its own control, which is marked invalid;
// the tool's messages start with the option they are about ("--line-length: ...").
function markField(node, message) {
  let note = node.querySelector(".field-error");
  if (message === null) {
    node.classList.remove("invalid");
    for (const input of node.querySelectorAll("input, select")) input.removeAttribute("aria-invalid");
    if (note) note.remove();
    return;
  }
  if (!note) {
    note = element("p", { class: "field-error", role: "alert", id: "err-" + (node.dataset.name || "field") });
    node.append(note);
  }
  note.textContent = message;
  node.classList.add("invalid");
  for (const input of node.querySelectorAll("input, select")) input.setAttribute("aria-invalid", "true");
}

function showFieldError(message) {
  const match = /^--([a-z-]+):/.exec(message);
  const control = match && controls.get(match[1]);
  for (const [name, other] of controls) if (other !== control) markField(other.node, null);
  if (control) markField(control.node, message);
  return Boolean(control);
}

function clearFieldErrors() {
  for (const control of controls.values()) markField(control.node, null);
}

// The preset the settings started from, on its button and in the legend.
function showPreset() {
  for (const preset of presets) {
    const button = $("preset-" + preset.name);
    if (button) button.setAttribute("aria-pressed", String(preset.name === currentPreset));
  }
  $("presets-legend").textContent = currentPreset ? "Presets (active: " + currentPreset + ")" : "Presets";
}

function buildControls(data) {
  directions = data.directions;
  presets = data.presets;
  currentPreset = data.preset || null;
  const groups = [[data.prefilter, $("group-prefilter")], [data.parameters, $("group-drawing")]];
  for (const [list, fieldset] of groups) {
    for (const parameter of list) {
      const control = BUILDERS[parameter.kind](parameter);
      control.node.dataset.name = nameOf(parameter);
      control.set(parameter.value);
      controls.set(nameOf(parameter), control);
      fieldset.append(control.node);
      parameters.push(parameter);
    }
  }
  const box = $("presets");
  for (const preset of presets) {
    const button = element("button", { type: "button", id: "preset-" + preset.name, title: preset.help },
      preset.name);
    button.addEventListener("click", () => applyPreset(preset));
    box.append(button);
  }
  showPreset();
}

// A preset starts from the defaults, as --preset does.
function applyPreset(preset) {
  for (const parameter of parameters) {
    const text = preset.settings[parameter.option];
    controls.get(nameOf(parameter)).set(text !== undefined ? text : parameter.default);
  }
  currentPreset = preset.name;
  showPreset();
  changed();
}

function formBody() {
  const body = new URLSearchParams();
  if (currentPreset) body.append("preset", currentPreset);
  for (const [name, control] of controls) body.append(name, control.get());
  return body.toString();
}

// ---------------------------------------------------------------------
// Drawing: at most one request in flight; changes meanwhile leave only the
// newest settings waiting, sent when the current answer is in.

let inFlight = false;
let waiting = null;  // { body, t0 }

function changed() {
  requestDraw(performance.now());
}

function requestDraw(t0) {
  const body = formBody();
  if (inFlight) {
    // The clock runs from the first change that is not on the screen yet.
    waiting = { body, t0: waiting ? waiting.t0 : t0 };
    return;
  }
  sendDraw({ body, t0 });
}

async function post(path, body, headers) {
  return fetch(path, { method: "POST", body,
    headers: Object.assign({ "Content-Type": "application/x-www-form-urlencoded" }, headers || {}) });
}

async function sendDraw(job) {
  inFlight = true;
  try {
    const answer = await post("/draw", job.body);
    if (answer.status === 200) {
      const width = Number(answer.headers.get("X-Width"));
      const height = Number(answer.headers.get("X-Height"));
      const pixels = new Uint8ClampedArray(await answer.arrayBuffer());
      if (pixels.length === width * height * 4) {
        if (canvas.width !== width || canvas.height !== height) {
          canvas.width = width;
          canvas.height = height;
          applyZoom();
        }
        canvas.getContext("2d").putImageData(new ImageData(pixels, width, height), 0, 0);
        window.kelvaneDrawCount += 1;
        window.kelvaneLastDrawMs = performance.now() - job.t0;
        if (statusLine.dataset.fromDraw) say("");
        delete statusLine.dataset.fromDraw;
        clearFieldErrors();
      }
    } else if (answer.status !== 409) {
      const message = (await answer.text()).trim();
      say(message);
      showFieldError(message);
      statusLine.dataset.fromDraw = "yes";
    }
  } catch (error) {
    say("no answer from kelvane-sketch: " + error.message);
  } finally {
    inFlight = false;
    if (waiting) {
      const next = waiting;
      waiting = null;
      sendDraw(next);
    }
  }
}

// ---------------------------------------------------------------------
// Photo, map and the files the page saves

function baseName(name) {
  const last = name.split("/").pop().replace(/\.[^.]*$/, "");
  return last || "photo";
}

function showInfo(info) {
  photoInfo = info;
  $("info").textContent = `${info.name}, ${info.width} × ${info.height}` + (info.map ? ", with a map" : "") +
    (info.video ? ", frame at " + (info.at || "0") + " s" : "") + (info.note ? ". " + info.note : "");
  $("remove-map").disabled = !info.map;
  $("frame-control").hidden = !info.video;
  if (info.video && document.activeElement !== $("frame-at")) $("frame-at").value = info.at || "0";
}

// Another frame of the video the explorer was started with.
async function showFrame() {
  const node = $("frame-control");
  const answer = await post("/frame", "at=" + encodeURIComponent($("frame-at").value.trim()));
  const text = (await answer.text()).trim();
  if (answer.status !== 200) {
    say(text);
    markField(node, text);
    return;
  }
  markField(node, null);
  say("");
  showInfo(JSON.parse(text));
  photo.src = "/photo?" + Date.now();
  await photo.decode().catch(() => {});
  refit();
  changed();
}

async function upload(path, file) {
  const answer = await fetch(path, { method: "POST", body: file || new Blob([]),
    headers: file ? { "X-File-Name": encodeURIComponent(file.name) } : {} });
  const text = await answer.text();
  if (answer.status !== 200) {
    say(text.trim());
    return;
  }
  say("");
  showInfo(JSON.parse(text));
  if (path === "/photo") {
    photo.src = "/photo?" + Date.now();
    await photo.decode().catch(() => {});
    fitZoom();
  }
  changed();
}

function saveBlob(blob, name) {
  const link = element("a", { href: URL.createObjectURL(blob), download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

async function copyCommand() {
  const answer = await post("/command", formBody());
  const text = (await answer.text()).trim();
  if (answer.status !== 200) return say(text);
  $("command-text").value = text;
  try {
    await navigator.clipboard.writeText(text);
    say("Command copied.");
  } catch (error) {
    $("command-text").select();
    say("The browser did not allow copying: the command is in the box.");
  }
}

async function download() {
  const answer = await post("/download", formBody());
  if (answer.status !== 200) return say((await answer.text()).trim());
  const disposition = answer.headers.get("Content-Disposition") || "";
  const match = disposition.match(/filename="([^"]*)"/);
  saveBlob(await answer.blob(), match ? match[1] : baseName(photoInfo.name) + "-sketch.png");
}

async function savePreset() {
  const answer = await post("/preset", formBody());
  const text = await answer.text();
  if (answer.status !== 200) return say(text.trim());
  saveBlob(new Blob([text], { type: "text/plain" }), baseName(photoInfo.name) + ".preset");
}

// ---------------------------------------------------------------------
// View: side by side or a wipe, zoom and pan

let zoom = 1;
let wipe = false;
let fitted = true;  // the zoom follows the layout and the window until the user zooms

function applyZoom() {
  const width = (photoInfo.width || canvas.width) * zoom;
  const height = (photoInfo.height || canvas.height) * zoom;
  for (const node of [photo, canvas]) {
    node.style.width = width + "px";
    node.style.height = height + "px";
  }
  stage.classList.toggle("magnified", zoom > 1);
  $("zoom-level").textContent = Math.round(zoom * 1000) / 10 + "%";
}

// Zooms keeping the point (x, y) of the viewport where it is.
function setZoom(value, x, y) {
  const next = Math.min(32, Math.max(1 / 64, value));
  const px = x === undefined ? viewport.clientWidth / 2 : x;
  const py = y === undefined ? viewport.clientHeight / 2 : y;
  const contentX = (viewport.scrollLeft + px) / zoom;
  const contentY = (viewport.scrollTop + py) / zoom;
  zoom = next;
  fitted = false;
  applyZoom();
  viewport.scrollLeft = contentX * zoom - px;
  viewport.scrollTop = contentY * zoom - py;
}

function fitZoom() {
  if (!photoInfo.width) return;
  const across = wipe ? 1 : 2;
  const fit = Math.min((viewport.clientWidth - 24) / (photoInfo.width * across),
    (viewport.clientHeight - 24) / photoInfo.height);
  zoom = Math.min(16, Math.max(1 / 64, fit));
  fitted = true;
  applyZoom();
}

function refit() {
  if (fitted) fitZoom();
  else applyZoom();
}

function setWipe(on) {
  wipe = on;
  $("layout").setAttribute("aria-pressed", String(on));
  $("layout").textContent = on ? "Side by side" : "Wipe: one over the other";
  viewport.classList.toggle("wiped", on);
  viewport.classList.toggle("side-by-side", !on);
  document.querySelector(".wipe-control").hidden = !on;
  moveWipe();
  // Side by side needs twice the width of the wipe: a fitted view fits again.
  refit();
}

function moveWipe() {
  const at = $("wipe").value;
  stage.style.setProperty("--wipe", at + "%");
}

function setUpView() {
  $("layout").addEventListener("click", () => setWipe(!wipe));
  $("wipe").addEventListener("input", moveWipe);
  $("zoom-in").addEventListener("click", () => setZoom(zoom * 1.25));
  $("zoom-out").addEventListener("click", () => setZoom(zoom / 1.25));
  $("zoom-fit").addEventListener("click", fitZoom);
  $("zoom-actual").addEventListener("click", () => setZoom(1));
  window.addEventListener("resize", () => { if (fitted) fitZoom(); });
  viewport.addEventListener("wheel", (event) => {
    event.preventDefault();
    const box = viewport.getBoundingClientRect();
    setZoom(zoom * (event.deltaY < 0 ? 1.1 : 1 / 1.1), event.clientX - box.left, event.clientY - box.top);
  }, { passive: false });
  viewport.addEventListener("keydown", (event) => {
    if (event.key === "+" || event.key === "=") setZoom(zoom * 1.25);
    else if (event.key === "-") setZoom(zoom / 1.25);
    else return;
    event.preventDefault();
  });
  let drag = null;
  viewport.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    drag = { x: event.clientX, y: event.clientY, left: viewport.scrollLeft, top: viewport.scrollTop };
    viewport.setPointerCapture(event.pointerId);
    viewport.classList.add("dragging");
  });
  viewport.addEventListener("pointermove", (event) => {
    if (!drag) return;
    viewport.scrollLeft = drag.left - (event.clientX - drag.x);
    viewport.scrollTop = drag.top - (event.clientY - drag.y);
  });
  const endDrag = () => {
    drag = null;
    viewport.classList.remove("dragging");
  };
  viewport.addEventListener("pointerup", endDrag);
  viewport.addEventListener("pointercancel", endDrag);
  // #wipe in the address opens in the wipe view.
  setWipe(location.hash === "#wipe");
}

// Files dropped on the map box become the map, anywhere else the photo.
function setUpDrops() {
  document.addEventListener("dragover", (event) => event.preventDefault());
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    const file = event.dataTransfer.files[0];
    if (!file) return;
    upload(event.target.closest && event.target.closest("#map-drop") ? "/map" : "/photo", file);
  });
  $("photo-file").addEventListener("change", (event) => {
    if (event.target.files[0]) upload("/photo", event.target.files[0]);
    event.target.value = "";
  });
  $("map-file").addEventListener("change", (event) => {
    if (event.target.files[0]) upload("/map", event.target.files[0]);
    event.target.value = "";
  });
  $("remove-map").addEventListener("click", () => upload("/map", null));
}

async function start() {
  setUpView();
  setUpDrops();
  $("copy-command").addEventListener("click", copyCommand);
  $("download").addEventListener("click", download);
  $("save-preset").addEventListener("click", savePreset);
  $("frame-go").addEventListener("click", showFrame);
  $("frame-at").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      showFrame();
    }
  });
  $("controls").addEventListener("submit", (event) => event.preventDefault());
  const t0 = performance.now();
  try {
    const [data, info] = await Promise.all([
      fetch("/parameters").then((r) => r.json()),
      fetch("/info").then((r) => r.json()),
    ]);
    buildControls(data);
    showInfo(info);
    await photo.decode().catch(() => {});
    fitZoom();
    requestDraw(t0);
  } catch (error) {
    say("cannot reach kelvane-sketch: " + error.message);
  }
}

start();
