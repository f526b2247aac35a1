// The picture cropper of the profile editor: a picture from the native
// chooser or a file, covered over the target size on white, zoomed and
// moved, then encoded as the device takes it (avatar PNG, full-screen JPEG).
import { html } from "../lib/html.js";
import { LIMITS, fromBase64 } from "../lib/profile.js";
import { errText, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { errMessage } from "../shell/bluetooth.js";
import { closeModal, openModal, renderModal } from "../shell/dialogs.js";
import { BLE, S, patch } from "../shell/store.js";
import { editorReady, setEditorPicture } from "./editor.js";

const CROP_SIZE = { avatar: [96, 156], full: [240, 320] };
const JPEG_QUALITIES = [0.68, 0.58, 0.48, 0.40];
const MAX_PIXELS = 50e6;

function clampZoom(z) {
  return Math.max(1, Math.min(4, Number.isFinite(z) ? z : 1));
}

export function dialogTitle() {
  return t("crop_title");
}

// Closing releases the picture's bitmap.
export function dialogClosed() {
  if (BLE.crop && BLE.crop.bitmap) BLE.crop.bitmap.close();
  patch(BLE, { crop: null });
}

export function dialogBody() {
  const c = BLE.crop;
  if (!c) return "";
  const [w, h] = CROP_SIZE[c.target];
  return html`<p class="muted">${t("crop_drag")}</p>
    <div class="crop-stage"><canvas id="crop-canvas" width="${w * 2}" height="${h * 2}"></canvas></div>
    <label class="crop-zoom">${t("crop_zoom")}<input id="crop-zoom" type="range" min="1" max="4" step="0.01" value="${c.zoom}"></label>
    <label class="btn small file-btn">${t("crop_file")}<input id="crop-file" type="file" accept="image/*" hidden></label>
    ${c.error ? html`<p class="error-text">${c.error}</p>` : ""}
    <div class="row"><button class="btn" data-action="close-modal">${t("cancel")}</button>
    <button class="btn primary" data-action="crop-use"${c.bitmap && !c.busy ? "" : " disabled"}>${t("crop_use")}</button></div>`;
}

function redraw() {
  renderModal();
  drawCrop();
}

// Decodes a picture, refusing those over about 50 megapixels before the
// whole bitmap is made.
async function loadCropBlob(blob) {
  const crop = BLE.crop;
  if (!crop) return;
  patch(crop, { error: "" });
  const url = URL.createObjectURL(blob);
  try {
    const img = new Image();
    await new Promise((res, rej) => {
      img.onload = res;
      img.onerror = rej;
      img.src = url;
    });
    if (!img.naturalWidth || !img.naturalHeight) throw new Error("empty");
    if (img.naturalWidth * img.naturalHeight > MAX_PIXELS) { patch(crop, { error: t("crop_too_big") }); return; }
    const bitmap = await createImageBitmap(img);
    if (BLE.crop !== crop) { bitmap.close(); return; }
    if (crop.bitmap) crop.bitmap.close();
    patch(crop, { bitmap, zoom: 1, dx: 0, dy: 0 });
  } catch {
    if (BLE.crop === crop) patch(crop, { error: t("crop_unreadable") });
  } finally {
    URL.revokeObjectURL(url);
    if (BLE.crop === crop && S.modal === "crop") redraw();
  }
}

// The picture covers the frame on white, zoomed and shifted; the offsets
// are fractions of the frame and never uncover an edge.
function paintCrop(ctx, w, h) {
  const c = BLE.crop;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, w, h);
  if (!c || !c.bitmap) return;
  const b = c.bitmap;
  const scale = Math.max(w / b.width, h / b.height) * c.zoom;
  const dw = b.width * scale;
  const dh = b.height * scale;
  const maxX = (dw - w) / 2 / w;
  const maxY = (dh - h) / 2 / h;
  patch(c, { dx: Math.max(-maxX, Math.min(maxX, c.dx)), dy: Math.max(-maxY, Math.min(maxY, c.dy)) });
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(b, (w - dw) / 2 + c.dx * w, (h - dh) / 2 + c.dy * h, dw, dh);
}

export function drawCrop() {
  const canvas = document.getElementById("crop-canvas");
  if (!canvas || !BLE.crop) return;
  paintCrop(canvas.getContext("2d"), canvas.width, canvas.height);
  if (canvas.__wired) return;
  canvas.__wired = true;
  let drag = null;
  canvas.addEventListener("pointerdown", (ev) => {
    drag = { x: ev.clientX, y: ev.clientY };
    canvas.setPointerCapture(ev.pointerId);
  });
  canvas.addEventListener("pointermove", (ev) => {
    const c = BLE.crop;
    if (!drag || !c) return;
    const rect = canvas.getBoundingClientRect();
    patch(c, { dx: c.dx + (ev.clientX - drag.x) / rect.width, dy: c.dy + (ev.clientY - drag.y) / rect.height });
    drag = { x: ev.clientX, y: ev.clientY };
    drawCrop();
  });
  canvas.addEventListener("pointerup", () => { drag = null; });
  canvas.addEventListener("wheel", (ev) => {
    const c = BLE.crop;
    if (!c) return;
    ev.preventDefault();
    patch(c, { zoom: clampZoom(ev.deltaY < 0 ? c.zoom * 1.06 : c.zoom / 1.06) });
    const slider = document.getElementById("crop-zoom");
    if (slider) slider.value = String(c.zoom);
    drawCrop();
  }, { passive: false });
}

function canvasBlob(canvas, quality) {
  return new Promise((res) => canvas.toBlob(res, "image/jpeg", quality));
}

// Renders at the target size: the avatar as the device's PNG, the
// full-screen picture as the first baseline JPEG within the target size, or
// else the smallest one within the limit.
async function encodeCrop(c) {
  const [w, h] = CROP_SIZE[c.target];
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d");
  paintCrop(ctx, w, h);
  if (c.target === "avatar") return BLE.kl.encodeAvatarPng(ctx.getImageData(0, 0, w, h).data);
  let best = null;
  for (const q of JPEG_QUALITIES) {
    const blob = await canvasBlob(canvas, q);
    if (!blob) continue;
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const info = BLE.kl.jpegInfo(bytes);
    if (!info || !info.baseline || info.width !== w || info.height !== h) continue;
    if (!best || bytes.length < best.length) best = bytes;
    if (bytes.length <= LIMITS.fullTarget) break;
  }
  if (!best || best.length > LIMITS.full) throw new Error(t("crop_over"));
  return best;
}

export const actions = {
  "crop-open": async (el) => {
    if (!editorReady()) return;
    const target = el.dataset.target === "avatar" ? "avatar" : "full";
    if (BLE.crop && BLE.crop.bitmap) BLE.crop.bitmap.close();
    patch(BLE, { crop: { target, bitmap: null, zoom: 1, dx: 0, dy: 0, error: "", busy: false } });
    openModal("crop");
    drawCrop();
    try {
      const r = await api("image/choose", {});
      const bytes = r && r.data ? fromBase64(r.data) : null;
      if (bytes) await loadCropBlob(new Blob([bytes]));
    } catch (e) {
      // Without a native chooser the file field of the dialog serves.
      if (e.code !== "no_picker" && BLE.crop) { patch(BLE.crop, { error: errText(e.code, e.message) }); redraw(); }
    }
  },
  "crop-use": async () => {
    const c = BLE.crop;
    if (!c || !c.bitmap || c.busy) return;
    patch(c, { busy: true, error: "" });
    try {
      const bytes = await encodeCrop(c);
      if (BLE.crop !== c) return;
      patch(c, { busy: false });
      closeModal();
      setEditorPicture(c.target, bytes);
    } catch (e) {
      patch(c, { busy: false, error: errMessage(e) });
      redraw();
    }
  },
};

export const fields = {
  input: { "crop-zoom": (el) => { if (BLE.crop) { patch(BLE.crop, { zoom: clampZoom(Number(el.value)) }); drawCrop(); } } },
  change: { "crop-file": (el) => { if (el.files && el.files[0]) loadCropBlob(el.files[0]); } },
};
