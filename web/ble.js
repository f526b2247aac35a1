"use strict";
// Bluetooth pages: the nearby-devices panel and remembered devices of the
// Device tab, the install-mode page, the wireless install dialog, the work
// card's profile editor with its picture cropper, and the Wi-Fi setup tool.
// The protocol modules arrive as window.KL with the "kl-ready" event; every
// radio operation goes through the application's bridge.

Object.assign(I18N.zh, {
  ble_title: "蓝牙", ble_unavailable: "蓝牙不可用", ble_loading: "正在准备蓝牙…",
  ble_error_help: "请确认电脑的蓝牙已打开，然后重试。", ble_try_again: "重试",
  ble_searching: "正在查找附近的 Kestrel…", ble_none: "没有找到设备", ble_search_again: "重新搜索",
  ble_connected: "已连接", ble_open: "打开", ble_connect: "连接", ble_disconnect: "断开连接",
  ble_mode_installer: "安装模式", ble_mode_blufi: "Wi-Fi 配网", ble_mode_workcard: "Kestrel 名片",
  ble_help: [
    "让设备靠近电脑，并确认没有手机或其他电脑连接着它。",
    "安装模式：先关机，再同时按住电源键和上键，看到安装界面后松开。",
  ],
  ble_nearby: "附近", ble_not_nearby: "不在附近", ble_remove: "移除", ble_wifi: "Wi-Fi", ble_last_play: "上次安装",
  ble_not_nearby_toast: (n) => `${n} 不在附近。`,
  ble_not_nearby_installer: (n) => `${n} 不在附近。请先关机，再同时按住电源键和上键进入安装模式。`,
  ble_back: "‹ 设备", ble_connecting: "正在连接…", ble_disconnected: "蓝牙已断开",
  ble_sn: "SN", ble_installer_ver: (v) => `安装器 v${v}`, ble_protocol: (n) => `协议 ${n}`, ble_flash_mib: (n) => `Flash ${n} MiB`,
  ble_go_community: "去玩法社区", ble_restart: "重启设备（退出安装模式）",
  ble_restart_q: "要重启设备并退出安装模式吗？", ble_busy_install: "正在无线安装，请等待完成。",
  wifi_title: "Wi-Fi", wifi_scan: "扫描", wifi_refresh: "刷新", wifi_scanning: "正在扫描 Wi-Fi…",
  wifi_open: "开放网络", wifi_hidden: "手动输入网络名称（隐藏网络）", wifi_ssid_ph: "网络名称",
  wifi_pass_ph: "密码", wifi_connect: "连接", wifi_joining: "正在连接 Wi-Fi…", wifi_joined: (s) => `已连接到 ${s}`,
  wifi_none: "没有找到网络，请刷新。", wifi_pick_first: "请先选择或输入网络。",
  wl_title: "无线安装", wl_button: "无线安装", wl_pick: "选择一台处于安装模式的 Kestrel：",
  wl_hint: "没有找到处于安装模式的设备。打开设备并进入安装模式（关机后同时按住电源键和上键），让它靠近电脑。",
  wl_switch: "切换到安装模式", wl_switching: "正在切换到安装模式…", wl_waiting: "正在等待设备进入安装模式…",
  wl_no_remote: "这个固件还不支持远程进入安装模式。请关机后按住电源键 + 上键进入安装模式。",
  wl_switch_timeout: "等待安装模式超时。请确认设备显示安装界面后重试。",
  wl_wifi_first: "设备需要先连上 Wi-Fi，才能下载玩法。",
  wl_checking: "正在检查玩法…", wl_fetching: "正在下载固件…", wl_fetch_wait: (c) => `固件服务器繁忙，${c} 后重试。`,
  wl_ready: (size) => `可以安装（${size}）。设备会通过 Wi-Fi 自己下载玩法。`,
  wl_start: "开始安装", wl_usb: "改用 USB 安装",
  wl_phase_fetch: "正在准备", wl_phase_sending: "正在发送安装信息", wl_phase_installing: "正在下载并安装",
  wl_phase_done: "已安装", wl_done_sub: "设备会重启进入新玩法。", wl_phase_failed: "安装失败",
  wl_failed_in: (p) => `失败于：${p}`,
  err_wireless_app_big: "这个玩法超过 6.64 MB，无线安装器装不下。请用 USB-C 安装。",
  err_wireless_space: "空间不足，无法无线安装。请用 USB-C 安装。",
  err_wireless_image: "这个玩法不能使用无线安装器。请用 USB-C 安装。",
  ed_title: "Kestrel 名片", ed_rk: "请在 RK 小程序中设置这台设备", ed_unavailable: "Kestrel 功能不可用",
  ed_unavailable_sub: "设备上的名片内容已被其他玩法替换。可以恢复出厂固件后再试。", ed_restore: "恢复出厂固件",
  ed_name: "名字", ed_job: "职位", ed_intro: "简介", ed_preview: "更新预览", ed_undo: "撤销",
  ed_sync: "同步到设备", ed_synced: "已同步到设备", ed_nothing: "没有需要同步的修改。",
  ed_avatar: "头像", ed_full: "全屏图片", ed_choose_pic: "选择图片", ed_vela_avatar: "选择头像",
  ed_sending: (item, i, n) => `正在发送${item}（${i}/${n}）`, ed_item_profile: "资料", ed_item_avatar: "头像", ed_item_picture: "全屏图片",
  ed_tune: "开机铃声", ed_tune_send: "发送铃声", ed_tune_clear: "清除铃声", ed_tune_sent: "铃声已发送", ed_tune_cleared: "铃声已清除",
  ed_tune_empty: "铃声不能为空。", ed_tune_big: "铃声不能超过 1024 字节。",
  ed_settings: "设置", ed_sleep: "休眠时间（分钟）", ed_volume: "音量（0–100）", ed_settings_send: "保存设置", ed_settings_sent: "设置已保存",
  ed_bad_sleep: "休眠时间必须是不小于 0 的整数。", ed_bad_volume: "音量必须是 0 到 100 的整数。",
  ed_enter_installer: "进入安装模式", ed_enter_q: "要让设备进入安装模式吗？", ed_name_empty: "名字不能为空。",
  ed_name_long: "名字不能超过 47 字节。", ed_job_empty: "职位不能为空。", ed_job_long: "职位不能超过 47 字节。",
  ed_intro_empty: "简介不能为空。", ed_intro_long: "简介不能超过 15 个字、45 字节。",
  ed_chars: (field, list) => `${field}里有设备字体没有的字符：${list}`, ed_suggest: (a, b) => `把“${a}”换成“${b}”`,
  ch_newline: "换行", ch_tab: "制表符", ch_zwsp: "零宽空格", ch_nbsp: "不换行空格",
  ed_preview_note: "预览", ed_changed: "未同步的修改",
  crop_title: "裁剪图片", crop_zoom: "缩放", crop_use: "使用这张图片", crop_file: "从文件选择",
  crop_too_big: "图片太大（超过 5000 万像素），请换一张。", crop_over: "裁剪后的图片超过 124KB，请换一张简单些的图片",
  crop_unreadable: "无法读取这张图片。", crop_drag: "拖动调整位置，滚轮或滑块缩放。",
  bf_title: "蓝牙配网", bf_lead: "通过蓝牙为处于 Wi-Fi 配网模式的 Kestrel 设置 Wi-Fi。",
  bf_check: ["设备已开机并显示配网界面。", "设备靠近电脑。", "知道要连接的 Wi-Fi 名称和密码（仅支持 2.4 GHz）。"],
  bf_pick: "选择设备", bf_none: "附近没有处于配网模式的设备。",
  bf_step_ble: "连接蓝牙", bf_step_dh: "建立加密通道（DH + AES）", bf_channel_ready: "加密通道已建立",
  bf_step_mode: "设为 Wi-Fi 客户端", bf_step_ssid: "发送网络名称", bf_step_pass: "发送密码（加密）", bf_step_ip: "等待设备获取 IP 地址",
  bf_success: (s) => `设备已连接到 ${s}。`, bf_failed: "配网失败", bf_retry: "换个密码重试", bf_other: "选择其他设备",
});

Object.assign(I18N.en, {
  ble_title: "Bluetooth", ble_unavailable: "Bluetooth isn't available", ble_loading: "Getting Bluetooth ready…",
  ble_error_help: "Make sure Bluetooth is turned on on this computer, then try again.", ble_try_again: "Try again",
  ble_searching: "Searching for a nearby Kestrel…", ble_none: "No devices found", ble_search_again: "Search again",
  ble_connected: "Connected", ble_open: "Open", ble_connect: "Connect", ble_disconnect: "Disconnect",
  ble_mode_installer: "Install mode", ble_mode_blufi: "Wi-Fi setup", ble_mode_workcard: "Work card",
  ble_help: [
    "Keep the device close to the computer and make sure no phone or other computer is connected to it.",
    "Install mode: turn the device off, then hold the power and Up buttons together. Let go when the install screen shows.",
  ],
  ble_nearby: "Nearby", ble_not_nearby: "Not nearby", ble_remove: "Remove", ble_wifi: "Wi-Fi", ble_last_play: "Last play",
  ble_not_nearby_toast: (n) => `${n} is not nearby.`,
  ble_not_nearby_installer: (n) => `${n} is not nearby. Turn it off, then hold power + Up to enter install mode.`,
  ble_back: "‹ Device", ble_connecting: "Connecting…", ble_disconnected: "Bluetooth disconnected",
  ble_sn: "SN", ble_installer_ver: (v) => `Installer v${v}`, ble_protocol: (n) => `Protocol ${n}`, ble_flash_mib: (n) => `Flash ${n} MiB`,
  ble_go_community: "Go to community", ble_restart: "Restart device (exit install mode)",
  ble_restart_q: "Restart the device and leave install mode?", ble_busy_install: "A wireless install is running. Wait for it to finish.",
  wifi_title: "Wi-Fi", wifi_scan: "Scan", wifi_refresh: "Refresh", wifi_scanning: "Scanning for Wi-Fi…",
  wifi_open: "Open network", wifi_hidden: "Type a network name (hidden network)", wifi_ssid_ph: "Network name",
  wifi_pass_ph: "Password", wifi_connect: "Connect", wifi_joining: "Joining Wi-Fi…", wifi_joined: (s) => `Connected to ${s}`,
  wifi_none: "No networks found. Refresh to look again.", wifi_pick_first: "Choose or type a network first.",
  wl_title: "Wireless install", wl_button: "Wireless install", wl_pick: "Choose a Kestrel in install mode:",
  wl_hint: "No device in install mode found. Turn the device on in install mode (off, then hold power + Up) and keep it close.",
  wl_switch: "Switch to install mode", wl_switching: "Switching to install mode…", wl_waiting: "Waiting for the device to enter install mode…",
  wl_no_remote: "This firmware doesn't support remote install mode yet. Turn it off and hold power + Up to enter install mode.",
  wl_switch_timeout: "Timed out waiting for install mode. Make sure the install screen is shown and try again.",
  wl_wifi_first: "The device needs Wi-Fi to download the play.",
  wl_checking: "Checking the play…", wl_fetching: "Downloading the firmware…", wl_fetch_wait: (c) => `Firmware server busy. Retrying in ${c}.`,
  wl_ready: (size) => `Ready to install (${size}). The device downloads the play itself over Wi-Fi.`,
  wl_start: "Start install", wl_usb: "Install via USB instead",
  wl_phase_fetch: "Preparing", wl_phase_sending: "Sending the install order", wl_phase_installing: "Downloading and installing",
  wl_phase_done: "Installed", wl_done_sub: "The device restarts into the new play.", wl_phase_failed: "Install failed",
  wl_failed_in: (p) => `Failed while: ${p}`,
  err_wireless_app_big: "This app exceeds 6.64 MB—too large for Wireless Installer. Install with USB-C.",
  err_wireless_space: "Not enough space for Wireless Installer. Install with USB-C.",
  err_wireless_image: "This app can't use Wireless Installer. Install with USB-C.",
  ed_title: "Work card", ed_rk: "Set up this device in the RK mini program", ed_unavailable: "Kestrel features unavailable",
  ed_unavailable_sub: "Another play has replaced the work card on this device. Restore the factory firmware to use it again.", ed_restore: "Restore factory firmware",
  ed_name: "Name", ed_job: "Title", ed_intro: "Intro", ed_preview: "Update preview", ed_undo: "Undo",
  ed_sync: "Sync to device", ed_synced: "Synced to the device", ed_nothing: "Nothing to sync.",
  ed_avatar: "Avatar", ed_full: "Full-screen picture", ed_choose_pic: "Choose picture", ed_vela_avatar: "Choose avatar",
  ed_sending: (item, i, n) => `Sending ${item} (${i}/${n})`, ed_item_profile: "profile", ed_item_avatar: "avatar", ed_item_picture: "full-screen picture",
  ed_tune: "Start-up tune", ed_tune_send: "Send tune", ed_tune_clear: "Clear tune", ed_tune_sent: "Tune sent", ed_tune_cleared: "Tune cleared",
  ed_tune_empty: "The tune is empty.", ed_tune_big: "The tune can be at most 1024 bytes.",
  ed_settings: "Settings", ed_sleep: "Sleep after (minutes)", ed_volume: "Volume (0–100)", ed_settings_send: "Save settings", ed_settings_sent: "Settings saved",
  ed_bad_sleep: "Sleep time must be a whole number of at least 0.", ed_bad_volume: "Volume must be a whole number from 0 to 100.",
  ed_enter_installer: "Enter install mode", ed_enter_q: "Switch the device to install mode?", ed_name_empty: "Enter a name.",
  ed_name_long: "The name can be at most 47 bytes.", ed_job_empty: "Enter a title.", ed_job_long: "The title can be at most 47 bytes.",
  ed_intro_empty: "Enter an intro.", ed_intro_long: "The intro can be at most 15 characters and 45 bytes.",
  ed_chars: (field, list) => `${field} has characters the device font lacks: ${list}`, ed_suggest: (a, b) => `use "${b}" for "${a}"`,
  ch_newline: "line break", ch_tab: "tab", ch_zwsp: "zero-width space", ch_nbsp: "non-breaking space",
  ed_preview_note: "Preview", ed_changed: "Changes not yet synced",
  crop_title: "Crop picture", crop_zoom: "Zoom", crop_use: "Use this picture", crop_file: "Choose a file",
  crop_too_big: "This picture is too large (over 50 megapixels). Choose another.", crop_over: "The cropped image is over 124KB. Please try a simpler image",
  crop_unreadable: "This picture can't be read.", crop_drag: "Drag to move, scroll or use the slider to zoom.",
  bf_title: "Bluetooth Wi-Fi setup", bf_lead: "Set up the Wi-Fi of a Kestrel in Wi-Fi setup mode over Bluetooth.",
  bf_check: ["The device is on and shows the Wi-Fi setup screen.", "The device is close to the computer.", "You know the Wi-Fi name and password (2.4 GHz only)."],
  bf_pick: "Choose a device", bf_none: "No device in Wi-Fi setup mode nearby.",
  bf_step_ble: "Connect Bluetooth", bf_step_dh: "Set up encrypted channel (DH + AES)", bf_channel_ready: "Encrypted channel ready",
  bf_step_mode: "Set as Wi-Fi client", bf_step_ssid: "Send network name", bf_step_pass: "Send password (encrypted)", bf_step_ip: "Wait for the device to get an IP address",
  bf_success: (s) => `The device joined ${s}.`, bf_failed: "Wi-Fi setup failed", bf_retry: "Retry with a new password", bf_other: "Choose another device",
});

// ---------------------------------------------------------------- state

const BLE_MODES = ["installer", "blufi", "workcard"];
const BLE_REMEMBER_KEY = "plays-ble-devices";
const BLE_REMEMBER_MAX = 16;
const SWITCH_SETTLE_MS = 1500;
const SWITCH_LOOK_MS = 700;
const SWITCH_TIMEOUT_MS = 18000;
const FETCH_POLL_MS = 800;
const FETCH_LIMIT_MS = 10 * 60 * 1000;

const LIMITS = { name: 47, title: 47, introChars: 15, introBytes: 45, tune: 1024, full: 124 * 1024, fullTarget: 28 * 1024 };
const DEFAULTS = {
  tune: "kestrel:d=4,o=5,b=120:c,e,g,c6", intro: "探索 AI 的无限可能", nameVela: "VelaWork", name: "Tavrin",
  sleep: "5", volume: "50", velaAvatar: "avatar-01",
};
const VELA_AVATAR_NAMES = ["avatar-01", "avatar-02", "avatar-03", "avatar-04", "avatar-05", "avatar-06", "avatar-07", "avatar-08"];
const JPEG_QUALITIES = [0.68, 0.58, 0.48, 0.40];
const MAX_PIXELS = 50e6;

const BLE = {
  kl: window.KL || null,
  bridge: null,        // the bridge's state record
  bridgeError: "",
  devices: [],         // classified nearby devices
  listed: false,       // a device list has arrived since the cycle started
  scanTimer: 0,
  listTimer: 0,
  listBusy: false,
  link: null,          // { id, conn, mode, seq }
  linkSeq: 0,
  connecting: "",      // id being connected
  rec: null,           // install-mode session
  editor: null,        // profile-editor session
  blufi: { stage: "pick" },
  picker: newPicker(),
  wireless: null,      // the wireless install of one play
  crop: null,
  charset: undefined,  // Set of the device font's characters, null when unknown
};

function newPicker() {
  return { list: null, busy: false, ssid: "", hidden: false, typed: "", password: "", error: "", joining: false };
}

// A connect that a newer one replaced; its callers stop quietly.
class Superseded extends Error {}

function bleOn() {
  return !!(S.server && S.server.ble);
}

function sleepMs(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function errMessage(e) {
  return (e && e.message) || t("err_other");
}

// ---------------------------------------------------------------- remembered devices

// Unreadable content counts as an empty list and malformed entries are
// dropped, so a damaged value never breaks the Device tab.
function readRemembered() {
  let list;
  try { list = JSON.parse(readStore(BLE_REMEMBER_KEY) || "[]"); } catch { return []; }
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== "object" || typeof e.id !== "string" || !e.id || !BLE_MODES.includes(e.mode)) continue;
    if (out.some((o) => o.id === e.id)) continue;
    const entry = {
      id: e.id, name: typeof e.name === "string" && e.name ? e.name : "Kestrel",
      sn: typeof e.sn === "string" ? e.sn : "", mode: e.mode, at: Number.isFinite(e.at) ? e.at : 0,
    };
    if (typeof e.wifi === "string" && e.wifi) entry.wifi = e.wifi;
    if (typeof e.play === "string" && e.play) entry.play = e.play;
    out.push(entry);
    if (out.length === BLE_REMEMBER_MAX) break;
  }
  return out;
}

// Moves the device to the front, keeping earlier fields unless given anew.
// Only the network name is ever kept, never a password.
function rememberBleDevice(dev, fields = {}) {
  const list = readRemembered();
  const old = list.find((e) => e.id === dev.id) || {};
  const entry = { ...old, id: dev.id, name: dev.name || old.name || "Kestrel", sn: dev.sn || old.sn || "", mode: dev.mode || old.mode || "installer", at: Date.now() };
  if (fields.wifi) entry.wifi = fields.wifi;
  if (fields.play) entry.play = fields.play;
  writeStore(BLE_REMEMBER_KEY, JSON.stringify([entry, ...list.filter((e) => e.id !== dev.id)].slice(0, BLE_REMEMBER_MAX)));
}

function forgetDevice(id) {
  writeStore(BLE_REMEMBER_KEY, JSON.stringify(readRemembered().filter((e) => e.id !== id)));
}

function nearbyDevice(id) {
  return BLE.devices.find((d) => d.id === id) || null;
}

// ---------------------------------------------------------------- modules and bridge

function onModules() {
  BLE.kl = window.KL;
  BLE.kl.setLanguage(LANG);
  readBridgeState();
}
if (BLE.kl) setTimeout(onModules, 0);
else window.addEventListener("kl-ready", onModules, { once: true });

let bridgeStateBusy = false;
async function readBridgeState() {
  if (!BLE.kl || !bleOn() || bridgeStateBusy) return;
  BLE.bridgeAsked = true;
  bridgeStateBusy = true;
  try {
    BLE.bridge = await BLE.kl.bridge.state();
    BLE.bridgeError = BLE.bridge.error || BLE.bridge.scanError || "";
  } catch (e) {
    BLE.bridgeError = errMessage(e);
  }
  bridgeStateBusy = false;
  render();
}

// ---------------------------------------------------------------- scanning

// Scanning follows the screen.
function scanWanted() {
  if (!BLE.kl || !bleOn()) return false;
  if (S.modal === "wireless") {
    const w = BLE.wireless;
    const rec = BLE.rec;
    if (w && w.switching) return false;
    return !(rec && (rec.connected || rec.connecting));
  }
  if (S.modal) return false;
  if (route.page === "device") return true;
  return route.page === "tools" && route.tool === "blufi" && BLE.blufi.stage === "pick";
}

function adjustScan() {
  const want = scanWanted();
  if (want && !BLE.scanTimer) startScanCycle();
  else if (!want && BLE.scanTimer) stopScanCycle();
}

function startScanCycle() {
  BLE.listed = false;
  requestScan();
  readDeviceList();
  BLE.scanTimer = setInterval(requestScan, 20000);
  BLE.listTimer = setInterval(readDeviceList, 1200);
}

function stopScanCycle() {
  clearInterval(BLE.scanTimer);
  clearInterval(BLE.listTimer);
  BLE.scanTimer = BLE.listTimer = 0;
  if (BLE.kl) BLE.kl.bridge.stopScan().catch(() => {});
}

async function requestScan() {
  try {
    await BLE.kl.bridge.scan(30);
    if (BLE.bridgeError) { BLE.bridgeError = ""; redrawBle(); }
  } catch (e) {
    BLE.bridgeError = errMessage(e);
    redrawBle();
  }
}

function classifyAdvert(d) {
  const K = BLE.kl;
  const name = typeof d.name === "string" ? d.name : "";
  const mode = K.classify(name, Array.isArray(d.services) ? d.services : []);
  if (!mode) return null;
  const sn = K.snOf(name, mode) || "";
  const label = K.displayName(name, mode, mode === "installer" && sn ? sn.toUpperCase() : sn);
  return { id: String(d.id || ""), name, rssi: Number(d.rssi) || 0, mode, sn, label };
}

// Keeps the last list when a read fails.
async function readDeviceList() {
  if (BLE.listBusy || !BLE.kl) return;
  BLE.listBusy = true;
  try {
    const reply = await BLE.kl.bridge.devices();
    const list = Array.isArray(reply && reply.devices) ? reply.devices : [];
    BLE.devices = list.map(classifyAdvert).filter((d) => d && d.id);
    BLE.listed = true;
  } catch { /* keep the last list */ }
  BLE.listBusy = false;
  if (BLE.scanTimer) redrawBle();
}

actions["ble-search-again"] = () => {
  BLE.devices = [];
  BLE.bridgeError = "";
  stopScanCycle();
  readBridgeState();
  adjustScan();
  redrawBle();
};

// ---------------------------------------------------------------- connection

// Opens the page's one connection, replacing any other. A reply to a connect
// that a newer one superseded is closed and ignored.
async function bleConnect(id, pickedMode) {
  if (wirelessRunning()) throw new Error(t("ble_busy_install"));
  closeLink();
  const seq = ++BLE.linkSeq;
  BLE.connecting = id;
  let conn;
  try {
    conn = await BLE.kl.bridge.connect(id);
  } catch (e) {
    // The bridge refuses a connect that a newer one overtook.
    if (seq !== BLE.linkSeq) throw new Superseded();
    throw e;
  } finally {
    if (seq === BLE.linkSeq) BLE.connecting = "";
  }
  if (seq !== BLE.linkSeq) {
    conn.close();
    throw new Superseded();
  }
  const mode = BLE.kl.classifyConnected(conn) || pickedMode;
  if (mode === "blufi" && conn.mtu > 128) conn.mtu = 128;
  BLE.link = { id, conn, mode, seq };
  conn.onDisconnect = (reason) => onLinkDropped(seq, reason);
  return BLE.link;
}

function closeLink() {
  BLE.linkSeq++;
  BLE.connecting = "";
  const link = BLE.link;
  BLE.link = null;
  if (link) link.conn.close();
}

// Closes the connection and discards the sessions tied to it.
function dropLink() {
  closeLink();
  BLE.rec = null;
  BLE.editor = null;
  if (BLE.blufi.client) BLE.blufi.client.close();
  BLE.blufi.client = null;
  clearPicker();
}

function clearPicker() {
  BLE.picker = newPicker();
}

// `reason`, when the transport gives one, says why the link ended (e.g.
// notifications lost on the way).
function onLinkDropped(seq, reason) {
  if (seq !== BLE.linkSeq) return;
  const lost = (reason && reason.message) || t("ble_disconnected");
  if (BLE.rec) { BLE.rec.connected = false; BLE.rec.error = BLE.rec.error || lost; }
  if (BLE.editor && BLE.editor.stage === "ready") { BLE.editor.stage = "error"; BLE.editor.error = lost; }
  const bf = BLE.blufi;
  if (["connecting", "wifi", "provisioning"].includes(bf.stage)) { bf.stage = "failure"; bf.error = lost; bf.connected = false; }
  BLE.link = null;
  BLE.picker.password = "";
  redrawBle(true);
}

function wirelessRunning() {
  const w = BLE.wireless;
  return !!(w && w.running);
}

// ---------------------------------------------------------------- redrawing

// Redraws the Bluetooth parts of the visible page in place. Typed values
// are never part of the markup (a password must not sit in an attribute,
// and a redraw must not disturb typing); they are put back afterwards, with
// the focus and caret.
function redrawBle(full) {
  const active = document.activeElement;
  const focusId = active && active.id ? active.id : "";
  const caret = focusId && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
  if (full) {
    render();
  } else {
    const parts = [
      ["ble-panel", blePanelBody], ["ble-remembered", rememberedRowsHtml],
      ["ble-page", bleDevicePageBody], ["bf-body", blufiBody],
    ];
    for (const [id, fn] of parts) {
      const el = document.getElementById(id);
      if (el) setHtml(el, fn());
    }
    if (S.modal === "wireless") updateModal();
  }
  fillInputs();
  if (focusId) {
    const el = document.getElementById(focusId);
    if (el && el !== document.activeElement) {
      el.focus();
      if (caret && typeof el.setSelectionRange === "function") try { el.setSelectionRange(caret[0], caret[1]); } catch { /* not a text field */ }
    }
  }
  adjustScan();
}

// Puts typed values back into their fields.
function fillInputs() {
  const set = (id, v) => {
    const el = document.getElementById(id);
    if (el && el.value !== v) el.value = v;
  };
  set("wifi-ssid", BLE.picker.typed);
  set("wifi-pass", BLE.picker.password);
  const ed = BLE.editor;
  if (ed && ed.form) {
    set("ed-name", ed.form.name);
    set("ed-job", ed.form.title);
    set("ed-intro", ed.form.intro);
    set("ed-tune", ed.form.tune);
    set("ed-sleep", ed.form.sleep);
    set("ed-volume", ed.form.volume);
  }
}

const INPUT_BINDINGS = {
  "wifi-ssid": (v) => { BLE.picker.typed = v; },
  "wifi-pass": (v) => { BLE.picker.password = v; },
  "ed-name": (v) => { if (BLE.editor) BLE.editor.form.name = v; },
  "ed-job": (v) => { if (BLE.editor) BLE.editor.form.title = v; },
  "ed-intro": (v) => { if (BLE.editor) BLE.editor.form.intro = v; },
  "ed-tune": (v) => { if (BLE.editor) BLE.editor.form.tune = v; },
  "ed-sleep": (v) => { if (BLE.editor) BLE.editor.form.sleep = v; },
  "ed-volume": (v) => { if (BLE.editor) BLE.editor.form.volume = v; },
};

document.addEventListener("input", (ev) => {
  const el = ev.target;
  if (el && INPUT_BINDINGS[el.id]) INPUT_BINDINGS[el.id](el.value);
  if (el && el.id === "crop-zoom" && BLE.crop) { BLE.crop.zoom = clampZoom(Number(el.value)); drawCrop(); }
});

document.addEventListener("change", (ev) => {
  const el = ev.target;
  if (el && el.id === "crop-file" && el.files && el.files[0]) loadCropBlob(el.files[0]);
});

function pill(text, tone = "") {
  return `<span class="chip${tone ? " " + tone : ""}">${esc(text)}</span>`;
}

function modeLabel(mode) {
  return t("ble_mode_" + mode);
}

// ---------------------------------------------------------------- Device tab

function blePanelHtml() {
  return `<section class="panel ble-panel"><div class="panel-head"><h3>${esc(t("ble_title"))}</h3>
    ${bleOn() && BLE.kl ? `<button class="btn small" data-action="ble-search-again">${esc(t("ble_search_again"))}</button>` : ""}</div>
    <div id="ble-panel">${blePanelBody()}</div></section>`;
}

function blePanelBody() {
  if (!bleOn()) return `<p class="muted">${esc(t("ble_unavailable"))}</p>`;
  if (!BLE.kl) return `<p class="muted"><span class="spin"></span> ${esc(t("ble_loading"))}</p>`;
  if (BLE.bridgeError && !BLE.devices.length) {
    return `<p class="error-text">${esc(BLE.bridgeError)}</p><p class="muted">${esc(t("ble_error_help"))}</p>
      <button class="btn" data-action="ble-search-again">${esc(t("ble_try_again"))}</button>`;
  }
  if (!BLE.devices.length) {
    return BLE.listed ? `<p class="muted">${esc(t("ble_none"))}</p>`
      : `<p class="muted"><span class="spin"></span> ${esc(t("ble_searching"))}</p>`;
  }
  return `<div class="ble-list">${BLE.devices.map(deviceRowHtml).join("")}</div>`;
}

function deviceRowHtml(d) {
  const connected = BLE.link && BLE.link.id === d.id;
  const tone = d.mode === "installer" ? "amber" : d.mode === "blufi" ? "cyan" : "violet";
  return `<button class="ble-row" data-action="ble-open" data-id="${esc(d.id)}">
    <span class="ble-main"><b class="ble-label">${esc(d.label)}</b>
    <span class="muted">${d.sn ? `${esc(t("ble_sn"))} ${esc(d.sn.toUpperCase())} · ` : ""}${esc(d.rssi)} dBm</span></span>
    ${connected ? pill(t("ble_connected"), "green") : ""}${pill(modeLabel(d.mode), tone)}</button>`;
}

function bleHelpLines() {
  return t("ble_help");
}

// Opens a device's page, or for Wi-Fi setup the tool, connecting to it.
function openDevice(id, mode) {
  if (mode === "blufi") {
    location.hash = "#/tools/blufi";
    blufiConnect(id);
    return;
  }
  const sub = mode === "installer" ? "installer" : "kestrel";
  location.hash = `#/device/${sub}?id=${encodeURIComponent(id)}`;
}

actions["ble-open"] = (el) => {
  const d = nearbyDevice(el.dataset.id);
  if (d) openDevice(d.id, d.mode);
};

function rememberedRowsHtml() {
  if (!bleOn()) return "";
  return readRemembered().map((e) => {
    const near = !!nearbyDevice(e.id);
    const facts = [modeLabel(e.mode), e.sn ? `${t("ble_sn")} ${e.sn.toUpperCase()}` : "", e.wifi ? `${t("ble_wifi")} ${e.wifi}` : "",
      e.play ? `${t("ble_last_play")} ${e.play}` : ""].filter(Boolean).map(esc).join(" · ");
    return `<div class="dev-row ble-remembered-row" data-id="${esc(e.id)}"><div class="dev-main"><b>${esc(e.name)}</b><span class="muted">${facts}</span></div>
      ${near ? pill(t("ble_nearby"), "green") : pill(t("ble_not_nearby"))}
      <button class="btn small" data-action="ble-remembered-connect" data-id="${esc(e.id)}">${esc(t("ble_connect"))}</button>
      <button class="btn small" data-action="ble-remembered-remove" data-id="${esc(e.id)}">${esc(t("ble_remove"))}</button></div>`;
  }).join("");
}

actions["ble-remembered-connect"] = (el) => {
  const e = readRemembered().find((x) => x.id === el.dataset.id);
  if (!e) return;
  const d = nearbyDevice(e.id);
  if (!d) {
    toast(t(e.mode === "installer" ? "ble_not_nearby_installer" : "ble_not_nearby_toast", e.name), true);
    return;
  }
  openDevice(d.id, d.mode);
};

actions["ble-remembered-remove"] = (el) => {
  forgetDevice(el.dataset.id);
  redrawBle();
};

// ---------------------------------------------------------------- device pages

function routeId() {
  return (route.query && route.query.get("id")) || "";
}

pages.bleDevice = (sub) => {
  if (!bleOn()) return `<section class="panel narrow"><a class="back" href="#/device">${esc(t("ble_back"))}</a><p class="muted">${esc(t("ble_unavailable"))}</p></section>`;
  return `<div class="ble-device-page narrow"><a class="back" href="#/device">${esc(t("ble_back"))}</a>
    <div id="ble-page">${bleDevicePageBody(sub)}</div></div>`;
};

function bleDevicePageBody(sub = route.sub) {
  if (!BLE.kl) return `<p class="muted"><span class="spin"></span> ${esc(t("ble_loading"))}</p>`;
  if (sub === "installer") return installerPageHtml();
  if (sub === "kestrel") return editorPageHtml();
  return `<p class="muted">${esc(t("page_soon"))}</p>`;
}

// Starts the session a device page needs when none runs for its device.
function ensureDeviceSession() {
  if (route.page !== "bleDevice" || !BLE.kl || !bleOn()) return;
  const id = routeId();
  if (!id) return;
  if (route.sub === "installer" && (!BLE.rec || BLE.rec.id !== id)) {
    if (wirelessRunning()) return;
    openInstaller(id);
  } else if (route.sub === "kestrel" && (!BLE.editor || BLE.editor.id !== id)) {
    if (wirelessRunning()) return;
    openEditor(id);
  }
}

// ---------------------------------------------------------------- install mode

async function openInstaller(id) {
  const rec = { id, connecting: true, connected: false, info: null, status: null, error: "", message: "", client: null };
  dropLink();
  BLE.rec = rec;
  redrawBle();
  try {
    const link = await bleConnect(id, "installer");
    if (BLE.rec !== rec) { closeLink(); return; }
    rec.client = new BLE.kl.RecoveryClient(link.conn);
    rec.client.onStatus((s) => {
      if (BLE.rec !== rec) return;
      rec.status = s;
      redrawBle();
    });
    rec.info = await rec.client.connect();
    if (BLE.rec !== rec) return;
    rec.connected = true;
    const d = nearbyDevice(id);
    const sn = (rec.info.serial || (d && d.sn) || "").toLowerCase();
    rememberBleDevice({ id, name: d ? d.label : BLE.kl.displayName(link.conn.name, "installer", sn.toUpperCase()), sn, mode: "installer" });
  } catch (e) {
    if (e instanceof Superseded || BLE.rec !== rec) return;
    rec.error = errMessage(e);
  }
  rec.connecting = false;
  redrawBle();
}

// Wi-Fi ready; once seen on this link, an installed or failed state keeps
// the network (the installer takes an install in either).
function recWifiReady(rec) {
  if (!rec || !rec.status) return false;
  if (rec.status.state === 6) rec.wifiSeen = true;
  return rec.status.state === 6 || (!!rec.wifiSeen && [3, 4].includes(rec.status.state));
}

function installerPageHtml() {
  const rec = BLE.rec;
  if (!rec) return `<p class="muted"><span class="spin"></span> ${esc(t("ble_connecting"))}</p>`;
  const d = nearbyDevice(rec.id);
  const title = d ? d.label : "Kestrel";
  let html = `<h2>${esc(title)} ${pill(t("ble_mode_installer"), "amber")}</h2>`;
  if (rec.connecting) html += `<p class="muted"><span class="spin"></span> ${esc(t("ble_connecting"))}</p>`;
  if (rec.info) {
    const i = rec.info;
    html += `<p class="ble-facts">${esc([`${t("ble_sn")} ${String(i.serial || "").toUpperCase()}`, t("ble_installer_ver", i.version),
      t("ble_protocol", i.protocol), t("ble_flash_mib", Math.round(i.flashSize / 1048576))].join(" · "))}</p>`;
  }
  if (rec.status) {
    const s = rec.status;
    html += `<p class="ble-status">${esc(BLE.kl.stateLabel(s.state))}${s.state === 7 ? ` ${esc(s.percent)}%` : ""}</p>`;
    if (s.state === 7) html += `<div class="bar"><i data-w="${s.percent}"></i></div>`;
  }
  if (rec.error) html += `<p class="error-text">${esc(rec.error)}</p>`;
  if (rec.message) html += `<p class="ok-text">${esc(rec.message)}</p>`;
  if (rec.connected) {
    html += pickerHtml("rec");
    if (recWifiReady(rec)) html += `<p><a class="btn primary" href="${esc(libraryHash())}">${esc(t("ble_go_community"))}</a></p>`;
  }
  html += `<div class="row">${rec.connected ? `<button class="btn" data-action="ble-rec-restart">${esc(t("ble_restart"))}</button>` : ""}
    <button class="btn" data-action="ble-disconnect">${esc(t("ble_disconnect"))}</button></div>`;
  return html;
}

actions["ble-rec-restart"] = async () => {
  const rec = BLE.rec;
  if (!rec || !rec.client) return;
  if (wirelessRunning()) { toast(t("ble_busy_install"), true); return; }
  if (!confirm(t("ble_restart_q"))) return;
  await rec.client.reboot();
  dropLink();
  location.hash = "#/device";
};

actions["ble-disconnect"] = () => {
  if (wirelessRunning()) { toast(t("ble_busy_install"), true); return; }
  dropLink();
  location.hash = "#/device";
};

// ---------------------------------------------------------------- Wi-Fi picker

// The network list and form of the connected device (install mode, or Wi-Fi
// setup when `kind` is "blufi").
function pickerHtml(kind) {
  const p = BLE.picker;
  const rows = p.list === null ? "" : p.list.length ? p.list.map((ap, i) => `<button class="wifi-row${!p.hidden && p.ssid === ap.ssid ? " active" : ""}" data-action="wifi-pick" data-i="${i}">
      <span class="wifi-ssid">${esc(ap.ssid)}</span> <span class="muted">${esc(ap.rssi)} dBm${ap.open ? " · " + esc(t("wifi_open")) : ""}</span></button>`).join("")
    : `<p class="muted">${esc(t("wifi_none"))}</p>`;
  const scanLabel = p.list === null ? t("wifi_scan") : t("wifi_refresh");
  const disabled = p.busy || p.joining ? " disabled" : "";
  return `<div class="wifi-picker" data-kind="${kind}"><div class="panel-head"><h4>${esc(t("wifi_title"))}</h4>
      <button class="btn small" data-action="wifi-scan" data-kind="${kind}"${disabled}>${esc(scanLabel)}</button></div>
    ${p.busy ? `<p class="muted"><span class="spin"></span> ${esc(t("wifi_scanning"))}</p>` : ""}
    <div class="wifi-list">${rows}</div>
    <label class="check"><input type="checkbox" data-action="wifi-hidden"${p.hidden ? " checked" : ""}> ${esc(t("wifi_hidden"))}</label>
    ${p.hidden ? `<input id="wifi-ssid" class="input" maxlength="32" placeholder="${esc(t("wifi_ssid_ph"))}" autocomplete="off">` : ""}
    <input id="wifi-pass" class="input" type="password" maxlength="64" placeholder="${esc(t("wifi_pass_ph"))}" autocomplete="off">
    ${p.error ? `<p class="error-text">${esc(p.error)}</p>` : ""}
    ${p.joining ? `<p class="muted"><span class="spin"></span> ${esc(t("wifi_joining"))}</p>` : ""}
    <button class="btn primary" data-action="wifi-join" data-kind="${kind}"${disabled}>${esc(t("wifi_connect"))}</button></div>`;
}

actions["wifi-scan"] = async (el) => {
  const kind = el.dataset.kind;
  const client = kind === "blufi" ? BLE.blufi.client : BLE.rec && BLE.rec.client;
  const p = BLE.picker;
  if (!client || p.busy) return;
  p.busy = true;
  p.error = "";
  redrawBle();
  try {
    const list = await client.scanWifi();
    if (BLE.picker !== p) return;
    p.list = list;
    if (!p.ssid && list.length) p.ssid = list[0].ssid;
  } catch (e) {
    if (BLE.picker !== p) return;
    p.error = errMessage(e);
  }
  p.busy = false;
  redrawBle();
};

actions["wifi-pick"] = (el) => {
  const p = BLE.picker;
  const ap = p.list && p.list[Number(el.dataset.i)];
  if (!ap) return;
  p.ssid = ap.ssid;
  p.hidden = false;
  redrawBle();
};

actions["wifi-hidden"] = (el) => {
  BLE.picker.hidden = !!el.checked;
  redrawBle();
};

function pickedSsid() {
  const p = BLE.picker;
  return p.hidden ? p.typed.trim() : p.ssid;
}

actions["wifi-join"] = async (el) => {
  const p = BLE.picker;
  if (p.joining || p.busy) return;
  const ssid = pickedSsid();
  if (!ssid) { p.error = t("wifi_pick_first"); redrawBle(); return; }
  if (el.dataset.kind === "blufi") { blufiProvision(ssid); return; }
  const rec = BLE.rec;
  if (!rec || !rec.client) return;
  const password = p.password;
  p.password = "";
  p.joining = true;
  p.error = "";
  rec.message = "";
  redrawBle();
  try {
    await rec.client.joinWifi(ssid, password);
    if (BLE.rec !== rec) return;
    rec.message = t("wifi_joined", ssid);
    const d = nearbyDevice(rec.id);
    rememberBleDevice({ id: rec.id, name: d && d.label, sn: rec.info && rec.info.serial, mode: "installer" }, { wifi: ssid });
  } catch (e) {
    if (BLE.picker !== p) return;
    p.error = errMessage(e);
  }
  p.joining = false;
  redrawBle();
};

// ---------------------------------------------------------------- wireless install

// Shown only with Bluetooth, and not for the installer play itself, removed
// plays, or plays that are neither downloaded nor downloadable.
function wirelessButtonHtml(p) {
  if (!bleOn() || !p) return "";
  if (p.slug === S.server.installer || p.removed) return "";
  if (!(p.ready || S.ready.has(p.slug) || p.downloadable)) return "";
  return `<button class="btn" data-action="wl-open" data-slug="${esc(p.slug)}">${esc(t("wl_button"))}</button>`;
}

function newWireless(slug) {
  return {
    slug, switching: null, error: "", checking: false, fetch: null, plan: null, planError: null,
    phase: "", failedPhase: "", percent: 0, installError: "", running: false, checkSeq: 0,
  };
}

actions["wl-open"] = (el) => {
  const slug = el.dataset.slug;
  if (S.server.flash.active) { toast(t("err_busy"), true); return; }
  if (!BLE.kl) { toast(t("ble_loading")); return; }
  BLE.wireless = newWireless(slug);
  openModal("wireless");
  redrawBle();
};

function wirelessPlay() {
  return BLE.wireless && S.bySlug.get(BLE.wireless.slug);
}

function wirelessTitle() {
  const p = wirelessPlay();
  return p ? `${t("wl_title")} · ${pick(p.title)}` : t("wl_title");
}

function wirelessBody() {
  const w = BLE.wireless;
  if (!w) return "";
  const rec = BLE.rec;
  if (w.phase) return installPhaseHtml(w);
  if (w.switching) {
    return `<p class="muted"><span class="spin"></span> ${esc(w.switching.waiting ? t("wl_waiting") : t("wl_switching"))}</p>`;
  }
  if (!rec || (!rec.connected && !rec.connecting)) return `${w.error ? `<p class="error-text">${esc(w.error)}</p>` : ""}${wirelessDevicesHtml()}`;
  if (rec.connecting) return `<p class="muted"><span class="spin"></span> ${esc(t("ble_connecting"))}</p>`;
  const head = `<p class="ble-facts">${esc(nearbyDevice(rec.id) ? nearbyDevice(rec.id).label : "Kestrel")}${rec.status ? " · " + esc(BLE.kl.stateLabel(rec.status.state)) : ""}</p>`;
  if (!recWifiReady(rec)) return `${head}<p class="muted">${esc(t("wl_wifi_first"))}</p>${pickerHtml("rec")}`;
  return head + checkHtml(w);
}

function wirelessDevicesHtml() {
  const installers = BLE.devices.filter((d) => d.mode === "installer");
  const cards = BLE.devices.filter((d) => d.mode === "workcard");
  if (!installers.length && !cards.length) {
    return `<p class="muted"><span class="spin"></span> ${esc(t("wl_hint"))}</p>`;
  }
  const row = (d, action, label) => `<div class="ble-row static"><span class="ble-main"><b class="ble-label">${esc(d.label)}</b>
    <span class="muted">${d.sn ? esc(t("ble_sn") + " " + d.sn.toUpperCase()) + " · " : ""}${esc(d.rssi)} dBm</span></span>
    <button class="btn small${action === "wl-connect" ? " primary" : ""}" data-action="${action}" data-id="${esc(d.id)}">${esc(label)}</button></div>`;
  return `<p>${esc(t("wl_pick"))}</p><div class="ble-list">${installers.map((d) => row(d, "wl-connect", t("ble_connect"))).join("")}
    ${cards.map((d) => row(d, "wl-switch", t("wl_switch"))).join("")}</div>`;
}

actions["wl-connect"] = async (el) => {
  const w = BLE.wireless;
  if (!w || BLE.connecting) return;
  w.error = "";
  await openInstaller(el.dataset.id);
  if (BLE.wireless === w && BLE.rec && BLE.rec.error) w.error = BLE.rec.error;
  redrawBle();
};

// Asks a work card to restart in install mode, then waits for an installer
// with its serial and connects to it.
actions["wl-switch"] = async (el) => {
  const w = BLE.wireless;
  const d = nearbyDevice(el.dataset.id);
  if (!w || !d || w.switching) return;
  w.error = "";
  w.switching = { sn: d.sn, waiting: false };
  redrawBle();
  let sn = d.sn;
  try {
    const link = await bleConnect(d.id, "workcard");
    const card = new BLE.kl.WorkCardClient(link.conn);
    const identity = await card.connect(d.name);
    if (identity && identity.sn) sn = identity.sn;
    await card.requestEnterInstaller();
    dropLink();
    if (BLE.wireless !== w) return;
    w.switching.waiting = true;
    redrawBle();
    await sleepMs(SWITCH_SETTLE_MS);
    const found = await waitForInstaller(w, sn);
    if (BLE.wireless !== w) return;
    w.switching = null;
    if (!found) { w.error = t("wl_switch_timeout"); redrawBle(); return; }
    await openInstaller(found.id);
    if (BLE.wireless === w && BLE.rec && BLE.rec.error) w.error = BLE.rec.error;
  } catch (e) {
    if (e instanceof Superseded || BLE.wireless !== w) return;
    dropLink();
    w.switching = null;
    w.error = e instanceof BLE.kl.WorkCardStatusError && e.status === 0x18 ? t("wl_no_remote") : errMessage(e);
  }
  redrawBle();
};

async function waitForInstaller(w, sn) {
  const want = String(sn || "").toLowerCase();
  BLE.kl.bridge.scan(20).catch(() => {});
  const deadline = Date.now() + SWITCH_TIMEOUT_MS;
  while (BLE.wireless === w) {
    try {
      const reply = await BLE.kl.bridge.devices();
      const list = (reply && Array.isArray(reply.devices) ? reply.devices : []).map(classifyAdvert).filter(Boolean);
      BLE.devices = list;
      const hit = list.find((x) => x.mode === "installer" && x.sn && x.sn.toLowerCase() === want);
      if (hit) return hit;
    } catch { /* look again */ }
    if (Date.now() >= deadline) return null;
    await sleepMs(SWITCH_LOOK_MS);
  }
  return null;
}

// The check of step 4: the firmware on disk, then the plan.
function checkHtml(w) {
  if (!w.plan && !w.planError && !w.checking) setTimeout(() => runCheck(w), 0);
  if (w.checking || (!w.plan && !w.planError)) {
    const f = w.fetch;
    const cd = f && f.throttledUntil ? countdown(f.throttledUntil) : "";
    const text = cd ? t("wl_fetch_wait", cd) : f ? t("wl_fetching") : t("wl_checking");
    return `<p class="muted"><span class="spin"></span> ${esc(text)}</p>`;
  }
  if (w.planError) {
    const e = w.planError;
    let text = errText(e.code, e.message);
    if (e.code === "wireless_image" && e.message) text += ` (${e.message})`;
    return `<p class="error-text">${esc(text)}</p><div class="row">
      <button class="btn" data-action="wl-recheck">${esc(t("retry"))}</button>
      <button class="btn primary" data-action="wl-usb">${esc(t("wl_usb"))}</button></div>`;
  }
  return `<p>${esc(t("wl_ready", fmtBytes(w.plan.size)))}</p>
    <div class="row"><button class="btn primary" data-action="wl-start"${w.running ? " disabled" : ""}>${esc(t("wl_start"))}</button></div>`;
}

async function runCheck(w) {
  if (w.checking || BLE.wireless !== w) return;
  const seq = ++w.checkSeq;
  w.checking = true;
  w.planError = null;
  w.plan = null;
  redrawBle();
  try {
    if (!playReady(w.slug)) await fetchForWireless(w, seq);
    const body = { slug: w.slug };
    const info = BLE.rec && BLE.rec.info;
    if (info) {
      body.allowIdVault = !!info.supportsIdVault;
      body.allowRelocatorV2 = !!info.supportsRelocatorV2;
    }
    const plan = await api("wireless/plan", body);
    if (BLE.wireless !== w || w.checkSeq !== seq) return;
    w.plan = plan;
  } catch (e) {
    if (BLE.wireless !== w || w.checkSeq !== seq) return;
    w.planError = { code: e.code || "other", message: e.message || "" };
  }
  w.checking = false;
  w.fetch = null;
  redrawBle();
}

// Downloads the play and waits for it. The wait ends when the dialog closes,
// when the download record turns to another play while no sync could be
// carrying ours, or after a bound.
async function fetchForWireless(w, seq) {
  w.fetch = { throttledUntil: "" };
  redrawBle();
  await api("firmware/fetch", { slug: w.slug });
  const started = Date.now();
  let readyVersion = null;
  for (;;) {
    await sleepMs(FETCH_POLL_MS);
    if (BLE.wireless !== w || w.checkSeq !== seq) throw new Superseded();
    const snap = await api("state");
    const f = snap.fetch || {};
    if (f.slug === w.slug) {
      if (f.done) break;
      if (!f.running && f.errorCode) {
        const e = new ApiError(f.error || "", f.errorCode, 0);
        throw e;
      }
      w.fetch = { throttledUntil: f.throttledUntil || "" };
      redrawBle();
    } else if (snap.ready !== readyVersion) {
      readyVersion = snap.ready;
      const ready = await api("ready").catch(() => null);
      const slugs = Array.isArray(ready) ? ready : ready && Array.isArray(ready.slugs) ? ready.slugs : [];
      if (slugs.includes(w.slug)) break;
      if (!snap.sync || !snap.sync.running) throw new ApiError("", "other", 0);
    } else if (!snap.sync || !snap.sync.running) {
      throw new ApiError("", "other", 0);
    }
    if (Date.now() - started > FETCH_LIMIT_MS) throw new ApiError("", "other", 0);
  }
  const p = S.bySlug.get(w.slug);
  if (p) p.ready = true;
  S.ready.add(w.slug);
  w.fetch = null;
}

actions["wl-recheck"] = () => { const w = BLE.wireless; if (w) { w.plan = null; w.planError = null; runCheck(w); } };

actions["wl-usb"] = () => {
  const w = BLE.wireless;
  if (!w || w.running) return;
  const slug = w.slug;
  closeModal();
  openFlash(slug);
};

actions["wl-start"] = () => startWirelessInstall();
actions["wl-retry"] = () => {
  const w = BLE.wireless;
  if (!w || w.running) return;
  w.phase = "";
  w.installError = "";
  if (!BLE.rec || !BLE.rec.connected) { redrawBle(); return; }
  startWirelessInstall();
};

async function startWirelessInstall() {
  const w = BLE.wireless;
  const rec = BLE.rec;
  if (!w || w.running || !rec || !rec.client) return;
  w.running = true;
  w.phase = "fetch";
  w.percent = 0;
  w.installError = "";
  redrawBle();
  try {
    if (!w.plan) {
      await runCheck(w);
      if (!w.plan) throw new Error(w.planError ? errText(w.planError.code, w.planError.message) : t("err_other"));
    }
    w.phase = "sending";
    redrawBle();
    const plan = w.plan;
    await rec.client.install(plan.url, plan.size, plan.sha256, plan.appOffset, (pct) => {
      if (BLE.wireless !== w) return;
      w.phase = "installing";
      w.percent = pct;
      redrawBle();
    });
    w.phase = "done";
    const p = S.bySlug.get(w.slug);
    const title = p ? pick(p.title) : w.slug;
    const d = nearbyDevice(rec.id);
    rememberBleDevice({ id: rec.id, name: d && d.label, sn: rec.info && rec.info.serial, mode: "installer" }, { play: title });
    if (typeof recordInstall === "function") recordInstall(w.slug);
    w.running = false;
    dropLink();
  } catch (e) {
    w.failedPhase = w.phase;
    w.phase = "failed";
    w.installError = errMessage(e);
    w.running = false;
  }
  redrawBle(true);
}

function installPhaseHtml(w) {
  const names = { fetch: t("wl_phase_fetch"), sending: t("wl_phase_sending"), installing: t("wl_phase_installing") };
  if (w.phase === "done") {
    return `<div class="result ok"><h4>${esc(t("wl_phase_done"))}</h4><p class="muted">${esc(t("wl_done_sub"))}</p></div>
      <div class="row"><button class="btn primary" data-action="close-modal">${esc(t("done"))}</button></div>`;
  }
  if (w.phase === "failed") {
    return `<div class="result bad"><h4>${esc(t("wl_phase_failed"))}</h4><p class="error-text">${esc(w.installError)}</p>
      <p class="muted">${esc(t("wl_failed_in", names[w.failedPhase] || w.failedPhase))}</p></div>
      <div class="row"><button class="btn" data-action="wl-retry">${esc(t("retry"))}</button>
      <button class="btn primary" data-action="wl-usb">${esc(t("wl_usb"))}</button></div>`;
  }
  const pct = w.phase === "installing" ? w.percent : 0;
  return `<p class="ble-status"><span class="spin"></span> ${esc(names[w.phase] || "")}${w.phase === "installing" ? ` ${esc(pct)}%` : ""}</p>
    <div class="bar"><i data-w="${pct}"></i></div>`;
}

// ---------------------------------------------------------------- profile editor

function utf8Length(s) {
  return new TextEncoder().encode(s).length;
}

function toBase64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(s);
}

function fromBase64(text) {
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

function blobUrl(bytes, type) {
  return bytes ? URL.createObjectURL(new Blob([bytes], { type })) : "";
}

function newDraft(vela) {
  return {
    name: vela ? DEFAULTS.nameVela : DEFAULTS.name, title: "", intro: DEFAULTS.intro, velaAvatar: DEFAULTS.velaAvatar,
    avatar: null, avatarUrl: "", full: null, fullUrl: "", dirty: { profile: false, avatar: false, picture: false },
  };
}

// The draft from the defaults and the stored record.
function draftFromRecord(vela, r) {
  const d = newDraft(vela);
  const form = { tune: DEFAULTS.tune, sleep: DEFAULTS.sleep, volume: DEFAULTS.volume };
  if (!r || typeof r !== "object") return { draft: d, form };
  if (typeof r.name === "string" && r.name) d.name = r.name;
  if (typeof r.title === "string" && typeof r.intro === "string") { d.title = r.title; d.intro = r.intro; }
  if (VELA_AVATAR_NAMES.includes(r.velaAvatar)) d.velaAvatar = r.velaAvatar;
  const avatar = typeof r.avatar === "string" && r.avatar ? fromBase64(r.avatar) : null;
  if (avatar) { d.avatar = avatar; d.avatarUrl = blobUrl(avatar, "image/png"); }
  const full = typeof r.fullscreen === "string" && r.fullscreen ? fromBase64(r.fullscreen) : null;
  if (full) { d.full = full; d.fullUrl = blobUrl(full, "image/jpeg"); }
  if (typeof r.sleepMin === "string" && typeof r.volume === "string") { form.sleep = r.sleepMin; form.volume = r.volume; }
  if (typeof r.score === "string" && r.score) form.tune = r.score;
  return { draft: d, form };
}

async function openEditor(id) {
  const ed = {
    id, stage: "connecting", error: "", message: "", vela: false, rk: false, features: true, sn: "",
    client: null, draft: newDraft(false), history: [], form: { name: "", title: "", intro: "", tune: "", sleep: "", volume: "" },
    sync: null, busy: "",
  };
  dropLink();
  BLE.editor = ed;
  redrawBle();
  loadCharset();
  try {
    const link = await bleConnect(id, "workcard");
    if (BLE.editor !== ed) { closeLink(); return; }
    const d = nearbyDevice(id);
    ed.client = new BLE.kl.WorkCardClient(link.conn);
    const identity = await ed.client.connect(d ? d.name : link.conn.name);
    if (BLE.editor !== ed) return;
    ed.sn = identity.sn;
    rememberBleDevice({ id, name: d ? d.label : link.conn.name, sn: identity.sn, mode: "workcard" });
    let product = "unknown";
    try { product = (await api("kestrel/product", { sn: identity.sn })).product || "unknown"; } catch { /* unknown */ }
    if (BLE.editor !== ed) return;
    if (product === "rk") { ed.rk = true; ed.stage = "rk"; redrawBle(); return; }
    ed.vela = product === "vela";
    let record = null;
    try { record = (await api("kestrel/load", { sn: identity.sn })).record; } catch { /* start from the defaults */ }
    if (BLE.editor !== ed) return;
    const built = draftFromRecord(ed.vela, record);
    ed.draft = built.draft;
    ed.form = { name: built.draft.name, title: built.draft.title, intro: built.draft.intro, ...built.form };
    ed.stage = "ready";
  } catch (e) {
    if (e instanceof Superseded || BLE.editor !== ed) return;
    ed.stage = "error";
    ed.error = errMessage(e);
  }
  redrawBle();
}

function editorPageHtml() {
  const ed = BLE.editor;
  if (!ed || ed.stage === "connecting") return `<p class="muted"><span class="spin"></span> ${esc(t("ble_connecting"))}</p>`;
  const d = nearbyDevice(ed.id);
  const head = `<h2>${esc(d ? d.label : t("ed_title"))} ${pill(t("ed_title"), "violet")}</h2>${ed.sn ? `<p class="ble-facts">${esc(t("ble_sn"))} ${esc(ed.sn)}</p>` : ""}`;
  if (!ed.features) {
    return `${head}<div class="result bad"><h4>${esc(t("ed_unavailable"))}</h4><p class="muted">${esc(t("ed_unavailable_sub"))}</p>
      <a class="btn primary" href="#/tools/restore">${esc(t("ed_restore"))}</a></div>`;
  }
  if (ed.stage === "rk") return `${head}<p class="notice">${esc(t("ed_rk"))}</p>`;
  if (ed.stage === "error") {
    return `${head}<p class="error-text">${esc(ed.error)}</p><div class="row">
      <button class="btn" data-action="ed-reconnect">${esc(t("retry"))}</button></div>`;
  }
  const dr = ed.draft;
  const busy = !!ed.busy;
  const dis = busy ? " disabled" : "";
  const changed = dr.dirty.profile || dr.dirty.avatar || dr.dirty.picture;
  const avatarSrc = ed.vela ? `/kestrel/vela-avatars/${dr.velaAvatar}.png` : dr.avatarUrl;
  const preview = `<div class="card-preview"><div class="card-screen">${dr.fullUrl ? `<img class="card-full" src="${esc(dr.fullUrl)}" alt="">` : ""}
      ${avatarSrc ? `<img class="card-avatar" src="${esc(avatarSrc)}" alt="">` : '<span class="card-avatar empty"></span>'}
      <b class="card-name">${esc(dr.name)}</b>${ed.vela ? "" : `<span class="card-title">${esc(dr.title)}</span><span class="card-intro">${esc(dr.intro)}</span>`}</div>
      <span class="muted">${esc(t("ed_preview_note"))}</span></div>`;
  const fields = `<label>${esc(t("ed_name"))}<input id="ed-name" class="input" autocomplete="off"></label>
    ${ed.vela ? "" : `<label>${esc(t("ed_job"))}<input id="ed-job" class="input" autocomplete="off"></label>
    <label>${esc(t("ed_intro"))}<input id="ed-intro" class="input" autocomplete="off"></label>`}`;
  const avatars = ed.vela
    ? `<div class="vela-avatars">${VELA_AVATAR_NAMES.map((n) => `<button class="vela-avatar${dr.velaAvatar === n ? " active" : ""}" data-action="ed-vela-avatar" data-name="${n}"${dis}><img src="/kestrel/vela-avatars/${n}.png" alt="${n}"></button>`).join("")}</div>`
    : `<button class="btn" data-action="crop-open" data-target="avatar"${dis}>${esc(t("ed_avatar"))} · ${esc(t("ed_choose_pic"))}</button>`;
  const sync = ed.sync;
  const progress = sync ? `<p class="ble-status"><span class="spin"></span> ${esc(t("ed_sending", t("ed_item_" + sync.item), sync.index, sync.count))} ${esc(sync.percent)}%</p>
    <div class="bar"><i data-w="${sync.percent}"></i></div>` : "";
  return `${head}<div class="editor">${preview}<div class="editor-form">
    ${fields}
    <div class="row"><button class="btn" data-action="ed-preview"${dis}>${esc(t("ed_preview"))}</button>
      <button class="btn" data-action="ed-undo"${ed.history.length && !busy ? "" : " disabled"}>${esc(t("ed_undo"))}</button></div>
    ${avatars}
    <button class="btn" data-action="crop-open" data-target="full"${dis}>${esc(t("ed_full"))} · ${esc(t("ed_choose_pic"))}</button>
    ${changed ? `<p class="notice">${esc(t("ed_changed"))}</p>` : ""}
    ${ed.error ? `<p class="error-text">${esc(ed.error)}</p>` : ""}${ed.message ? `<p class="ok-text">${esc(ed.message)}</p>` : ""}
    ${progress}
    <button class="btn primary" data-action="ed-sync"${dis}>${esc(t("ed_sync"))}</button></div></div>
    <section class="panel"><h4>${esc(t("ed_tune"))}</h4><textarea id="ed-tune" class="input" rows="2"></textarea>
      <div class="row"><button class="btn" data-action="ed-tune-send"${dis}>${esc(t("ed_tune_send"))}</button>
      <button class="btn" data-action="ed-tune-clear"${dis}>${esc(t("ed_tune_clear"))}</button></div></section>
    <section class="panel"><h4>${esc(t("ed_settings"))}</h4>
      <label>${esc(t("ed_sleep"))}<input id="ed-sleep" class="input" inputmode="numeric"></label>
      <label>${esc(t("ed_volume"))}<input id="ed-volume" class="input" inputmode="numeric"></label>
      <button class="btn" data-action="ed-settings-send"${dis}>${esc(t("ed_settings_send"))}</button></section>
    <div class="row"><button class="btn" data-action="ed-enter-installer"${dis}>${esc(t("ed_enter_installer"))}</button>
      <button class="btn" data-action="ble-disconnect"${dis}>${esc(t("ble_disconnect"))}</button></div>`;
}

actions["ed-reconnect"] = () => { const ed = BLE.editor; if (ed) openEditor(ed.id); };

function editorReady() {
  const ed = BLE.editor;
  return ed && ed.stage === "ready" && ed.features && !ed.busy ? ed : null;
}

function pushHistory(ed) {
  const dr = ed.draft;
  ed.history.push({ ...dr, dirty: { ...dr.dirty } });
}

// Checks the typed profile; answers the first problem's text or "".
function profileProblem(ed, form) {
  const name = form.name.trim();
  if (!name) return t("ed_name_empty");
  if (utf8Length(name) > LIMITS.name) return t("ed_name_long");
  const checks = [[t("ed_name"), name]];
  if (!ed.vela) {
    const title = form.title.trim();
    const intro = form.intro.trim();
    if (!title) return t("ed_job_empty");
    if (utf8Length(title) > LIMITS.title) return t("ed_job_long");
    if (!intro) return t("ed_intro_empty");
    if ([...intro].length > LIMITS.introChars || utf8Length(intro) > LIMITS.introBytes) return t("ed_intro_long");
    checks.push([t("ed_job"), title], [t("ed_intro"), intro]);
  }
  for (const [field, text] of checks) {
    const msg = charsetProblem(field, text);
    if (msg) return msg;
  }
  return "";
}

actions["ed-preview"] = () => {
  const ed = editorReady();
  if (!ed) return;
  ed.message = "";
  ed.error = profileProblem(ed, ed.form);
  if (!ed.error) {
    pushHistory(ed);
    const dr = ed.draft;
    dr.name = ed.form.name.trim();
    if (!ed.vela) { dr.title = ed.form.title.trim(); dr.intro = ed.form.intro.trim(); }
    dr.dirty.profile = true;
  }
  redrawBle();
};

actions["ed-undo"] = () => {
  const ed = editorReady();
  if (!ed || !ed.history.length) return;
  ed.draft = ed.history.pop();
  ed.form.name = ed.draft.name;
  ed.form.title = ed.draft.title;
  ed.form.intro = ed.draft.intro;
  ed.error = ed.message = "";
  redrawBle();
};

actions["ed-vela-avatar"] = (el) => {
  const ed = editorReady();
  if (!ed || !VELA_AVATAR_NAMES.includes(el.dataset.name) || ed.draft.velaAvatar === el.dataset.name) return;
  pushHistory(ed);
  ed.draft.velaAvatar = el.dataset.name;
  ed.draft.dirty.avatar = true;
  redrawBle();
};

function setEditorPicture(target, bytes) {
  const ed = editorReady();
  if (!ed) return;
  pushHistory(ed);
  if (target === "avatar") {
    ed.draft.avatar = bytes;
    ed.draft.avatarUrl = blobUrl(bytes, "image/png");
    ed.draft.dirty.avatar = true;
  } else {
    ed.draft.full = bytes;
    ed.draft.fullUrl = blobUrl(bytes, "image/jpeg");
    ed.draft.dirty.picture = true;
  }
  redrawBle();
}

// Sends what changed, in order: profile, avatar, full-screen picture. What
// was sent is cleared from the draft and stored; a failure stops there.
actions["ed-sync"] = async () => {
  const ed = editorReady();
  if (!ed) return;
  const dr = ed.draft;
  const items = ["profile", "avatar", "picture"].filter((k) => dr.dirty[k]);
  ed.error = ed.message = "";
  if (!items.length) { ed.message = t("ed_nothing"); redrawBle(); return; }
  ed.busy = "sync";
  const save = { sn: ed.sn };
  let sent = 0;
  try {
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      ed.sync = { item, index: i + 1, count: items.length, percent: 0 };
      redrawBle();
      const progress = (f) => { if (ed.sync) { ed.sync.percent = Math.round(Math.max(0, Math.min(1, f)) * 100); redrawBle(); } };
      if (item === "profile") {
        await ed.client.sendConfig(ed.vela ? { name: dr.name } : { nickname: dr.name, title: dr.title, intro: dr.intro }, progress);
        save.name = dr.name;
        if (!ed.vela) { save.title = dr.title; save.intro = dr.intro; }
      } else if (item === "avatar") {
        if (ed.vela) {
          await ed.client.sendVelaAvatar(dr.velaAvatar);
          save.velaAvatar = dr.velaAvatar;
        } else {
          await ed.client.sendAvatar(dr.avatar, progress);
          save.avatar = toBase64(dr.avatar);
        }
      } else {
        await ed.client.sendFullscreen(dr.full, ed.vela, progress);
        save.fullscreen = toBase64(dr.full);
      }
      dr.dirty[item] = false;
      sent++;
    }
    ed.message = t("ed_synced");
  } catch (e) {
    if (e instanceof BLE.kl.WorkCardStatusError && e.workspaceUnavailable) ed.features = false;
    ed.error = errMessage(e);
  }
  if (sent) {
    ed.history = [];
    api("kestrel/save", save).catch(() => {});
  }
  ed.sync = null;
  ed.busy = "";
  redrawBle();
};

actions["ed-tune-send"] = () => sendTune(false);
actions["ed-tune-clear"] = () => sendTune(true);

async function sendTune(clear) {
  const ed = editorReady();
  if (!ed) return;
  const score = clear ? "" : ed.form.tune.trim();
  ed.error = ed.message = "";
  if (!clear && !score) { ed.error = t("ed_tune_empty"); redrawBle(); return; }
  if (utf8Length(score) > LIMITS.tune) { ed.error = t("ed_tune_big"); redrawBle(); return; }
  ed.busy = "tune";
  redrawBle();
  try {
    await ed.client.sendScore(clear ? "a:" : score);
    ed.message = t(clear ? "ed_tune_cleared" : "ed_tune_sent");
    api("kestrel/save", { sn: ed.sn, score }).catch(() => {});
  } catch (e) {
    if (e instanceof BLE.kl.WorkCardStatusError && e.workspaceUnavailable) ed.features = false;
    ed.error = errMessage(e);
  }
  ed.busy = "";
  redrawBle();
}

actions["ed-settings-send"] = async () => {
  const ed = editorReady();
  if (!ed) return;
  const sleep = ed.form.sleep.trim();
  const volume = ed.form.volume.trim();
  ed.error = ed.message = "";
  if (!/^\d+$/.test(sleep)) ed.error = t("ed_bad_sleep");
  else if (!/^\d+$/.test(volume) || Number(volume) > 100) ed.error = t("ed_bad_volume");
  if (ed.error) { redrawBle(); return; }
  ed.busy = "settings";
  redrawBle();
  try {
    await ed.client.sendConfig({ sleep_min: Number(sleep), volume: Number(volume) });
    ed.message = t("ed_settings_sent");
    api("kestrel/save", { sn: ed.sn, sleepMin: sleep, volume }).catch(() => {});
  } catch (e) {
    if (e instanceof BLE.kl.WorkCardStatusError && e.workspaceUnavailable) ed.features = false;
    ed.error = errMessage(e);
  }
  ed.busy = "";
  redrawBle();
};

actions["ed-enter-installer"] = async () => {
  const ed = editorReady();
  if (!ed || !confirm(t("ed_enter_q"))) return;
  ed.busy = "installer";
  redrawBle();
  try {
    await ed.client.requestEnterInstaller();
  } catch (e) {
    ed.busy = "";
    ed.error = e instanceof BLE.kl.WorkCardStatusError && e.status === 0x18 ? t("wl_no_remote") : errMessage(e);
    redrawBle();
    return;
  }
  dropLink();
  location.hash = "#/device";
  setTimeout(() => actions["ble-search-again"](), 1500);
};

// ---------------------------------------------------------------- character set

const CHAR_NAMES = { "\n": "ch_newline", "\r": "ch_newline", "\t": "ch_tab", "\u200b": "ch_zwsp", "\u00a0": "ch_nbsp" };
const CHAR_SUGGEST = { "，": ",", "？": "?", "：": ":", "；": ";", "“": '"', "”": '"', "‘": "'", "’": "'" };

let charsetRequest = null;
function loadCharset() {
  if (BLE.charset !== undefined || charsetRequest) return charsetRequest;
  charsetRequest = fetch("/kestrel/charset.txt").then((r) => (r.ok ? r.text() : Promise.reject(new Error(r.statusText))))
    .then((text) => { BLE.charset = new Set(Array.from(text)); })
    .catch(() => { BLE.charset = null; })
    .finally(() => { charsetRequest = null; });
  return charsetRequest;
}

// Names every character the device font lacks; nothing is checked while the
// list is unknown.
function charsetProblem(field, text) {
  const set = BLE.charset;
  if (!set) return "";
  const missing = [];
  for (const ch of text) if (!set.has(ch) && !missing.includes(ch)) missing.push(ch);
  if (!missing.length) return "";
  const names = missing.map((ch) => (CHAR_NAMES[ch] ? t(CHAR_NAMES[ch]) : `“${ch}”`));
  const hints = missing.filter((ch) => CHAR_SUGGEST[ch]).map((ch) => t("ed_suggest", ch, CHAR_SUGGEST[ch]));
  return t("ed_chars", field, names.join(" ")) + (hints.length ? " · " + hints.join(", ") : "");
}

// ---------------------------------------------------------------- picture cropper

const CROP_SIZE = { avatar: [96, 156], full: [240, 320] };

function clampZoom(z) {
  return Math.max(1, Math.min(4, Number.isFinite(z) ? z : 1));
}

actions["crop-open"] = async (el) => {
  if (!editorReady()) return;
  const target = el.dataset.target === "avatar" ? "avatar" : "full";
  if (BLE.crop && BLE.crop.bitmap) BLE.crop.bitmap.close();
  BLE.crop = { target, bitmap: null, zoom: 1, dx: 0, dy: 0, error: "", busy: false };
  openModal("crop");
  drawCrop();
  try {
    const r = await api("image/choose", {});
    if (r && r.data) {
      const bytes = fromBase64(r.data);
      if (bytes) await loadCropBlob(new Blob([bytes]));
    }
  } catch (e) {
    // Without a native chooser the file field of the dialog serves.
    if (e.code !== "no_picker" && BLE.crop) { BLE.crop.error = errText(e.code, e.message); renderModal(); drawCrop(); }
  }
};

// Decodes a picture, refusing those over about 50 megapixels before the
// whole bitmap is made.
async function loadCropBlob(blob) {
  const crop = BLE.crop;
  if (!crop) return;
  crop.error = "";
  const url = URL.createObjectURL(blob);
  try {
    const img = new Image();
    await new Promise((res, rej) => {
      img.onload = res;
      img.onerror = rej;
      img.src = url;
    });
    if (!img.naturalWidth || !img.naturalHeight) throw new Error("empty");
    if (img.naturalWidth * img.naturalHeight > MAX_PIXELS) { crop.error = t("crop_too_big"); return; }
    const bitmap = await createImageBitmap(img);
    if (BLE.crop !== crop) { bitmap.close(); return; }
    if (crop.bitmap) crop.bitmap.close();
    crop.bitmap = bitmap;
    crop.zoom = 1;
    crop.dx = crop.dy = 0;
  } catch {
    if (BLE.crop === crop) crop.error = t("crop_unreadable");
  } finally {
    URL.revokeObjectURL(url);
    if (BLE.crop === crop && S.modal === "crop") { renderModal(); drawCrop(); }
  }
}

function cropBody() {
  const c = BLE.crop;
  if (!c) return "";
  const [w, h] = CROP_SIZE[c.target];
  return `<p class="muted">${esc(t("crop_drag"))}</p>
    <div class="crop-stage"><canvas id="crop-canvas" width="${w * 2}" height="${h * 2}"></canvas></div>
    <label class="crop-zoom">${esc(t("crop_zoom"))}<input id="crop-zoom" type="range" min="1" max="4" step="0.01" value="${c.zoom}"></label>
    <label class="btn small file-btn">${esc(t("crop_file"))}<input id="crop-file" type="file" accept="image/*" hidden></label>
    ${c.error ? `<p class="error-text">${esc(c.error)}</p>` : ""}
    <div class="row"><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button>
    <button class="btn primary" data-action="crop-use"${c.bitmap && !c.busy ? "" : " disabled"}>${esc(t("crop_use"))}</button></div>`;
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
  c.dx = Math.max(-maxX, Math.min(maxX, c.dx));
  c.dy = Math.max(-maxY, Math.min(maxY, c.dy));
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(b, (w - dw) / 2 + c.dx * w, (h - dh) / 2 + c.dy * h, dw, dh);
}

function drawCrop() {
  const canvas = document.getElementById("crop-canvas");
  if (!canvas || !BLE.crop) return;
  paintCrop(canvas.getContext("2d"), canvas.width, canvas.height);
  if (!canvas.__wired) {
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
      c.dx += (ev.clientX - drag.x) / rect.width;
      c.dy += (ev.clientY - drag.y) / rect.height;
      drag = { x: ev.clientX, y: ev.clientY };
      drawCrop();
    });
    canvas.addEventListener("pointerup", () => { drag = null; });
    canvas.addEventListener("wheel", (ev) => {
      const c = BLE.crop;
      if (!c) return;
      ev.preventDefault();
      c.zoom = clampZoom(ev.deltaY < 0 ? c.zoom * 1.06 : c.zoom / 1.06);
      const slider = document.getElementById("crop-zoom");
      if (slider) slider.value = String(c.zoom);
      drawCrop();
    }, { passive: false });
  }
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

actions["crop-use"] = async () => {
  const c = BLE.crop;
  if (!c || !c.bitmap || c.busy) return;
  c.busy = true;
  c.error = "";
  try {
    const bytes = await encodeCrop(c);
    if (BLE.crop !== c) return;
    c.busy = false;
    closeModal();
    setEditorPicture(c.target, bytes);
  } catch (e) {
    c.busy = false;
    c.error = errMessage(e);
    renderModal();
    drawCrop();
  }
};

function releaseCrop() {
  if (BLE.crop && BLE.crop.bitmap) BLE.crop.bitmap.close();
  BLE.crop = null;
}

// ---------------------------------------------------------------- Wi-Fi setup tool

pages.blufi = () => `<div class="blufi-page narrow"><a class="back" href="#/device">${esc(t("ble_back"))}</a>
  <h2>${esc(t("bf_title"))}</h2><p class="muted">${esc(t("bf_lead"))}</p>
  <div id="bf-body">${blufiBody()}</div></div>`;

function bleStepsHtml(steps, current, failed) {
  const at = steps.findIndex(([k]) => k === current);
  return `<ol class="bf-steps">${steps.map(([k, label], i) => {
    const state = failed && i === at ? "bad" : at < 0 || i < at ? "done" : i === at ? "now" : "";
    return `<li class="${state}">${esc(t(label))}</li>`;
  }).join("")}</ol>`;
}

const BF_CONNECT_STEPS = [["ble", "bf_step_ble"], ["dh", "bf_step_dh"]];
const BF_PROVISION_STEPS = [["mode", "bf_step_mode"], ["ssid", "bf_step_ssid"], ["password", "bf_step_pass"], ["connecting", "bf_step_ip"]];

function blufiBody() {
  if (!bleOn()) return `<p class="muted">${esc(t("ble_unavailable"))}</p>`;
  if (!BLE.kl) return `<p class="muted"><span class="spin"></span> ${esc(t("ble_loading"))}</p>`;
  const bf = BLE.blufi;
  switch (bf.stage) {
    case "connecting":
      return bleStepsHtml(BF_CONNECT_STEPS, bf.step);
    case "wifi":
      return `<p class="ok-text">${esc(t("bf_channel_ready"))}</p>${pickerHtml("blufi")}`;
    case "provisioning":
      return bleStepsHtml(BF_PROVISION_STEPS, bf.step);
    case "success":
      return `<div class="result ok"><h4>${esc(t("bf_success", bf.ssid))}</h4></div>
        <div class="row"><a class="btn primary" href="#/device">${esc(t("done"))}</a></div>`;
    case "failure": {
      const connected = !!(bf.client && BLE.link && BLE.link.conn.connected);
      return `<div class="result bad"><h4>${esc(t("bf_failed"))}</h4><p class="error-text">${esc(bf.error)}</p></div>
        ${bf.steps ? bleStepsHtml(bf.steps, bf.step, true) : ""}
        <div class="row">${connected ? `<button class="btn primary" data-action="bf-retry">${esc(t("bf_retry"))}</button>` : ""}
        <button class="btn" data-action="bf-other">${esc(t("bf_other"))}</button></div>`;
    }
    default: {
      const devs = BLE.devices.filter((d) => d.mode === "blufi");
      return `<ul class="checklist">${t("bf_check").map((l) => `<li>${esc(l)}</li>`).join("")}</ul>
        <h4>${esc(t("bf_pick"))}</h4>
        ${devs.length ? `<div class="ble-list">${devs.map(deviceRowHtml).join("")}</div>`
          : `<p class="muted"><span class="spin"></span> ${esc(BLE.listed ? t("bf_none") : t("ble_searching"))}</p>`}`;
    }
  }
}

async function blufiConnect(id) {
  if (wirelessRunning()) { toast(t("ble_busy_install"), true); return; }
  dropLink();
  const bf = BLE.blufi = { stage: "connecting", step: "ble", id, error: "", client: null, ssid: "" };
  redrawBle();
  try {
    const link = await bleConnect(id, "blufi");
    if (BLE.blufi !== bf) return;
    bf.step = "dh";
    redrawBle();
    bf.client = new BLE.kl.BlufiClient(link.conn);
    await bf.client.connect();
    if (BLE.blufi !== bf) return;
    bf.stage = "wifi";
    redrawBle();
    actions["wifi-scan"]({ dataset: { kind: "blufi" } });
    return;
  } catch (e) {
    if (e instanceof Superseded || BLE.blufi !== bf) return;
    bf.stage = "failure";
    bf.steps = BF_CONNECT_STEPS;
    bf.error = errMessage(e);
  }
  redrawBle();
}

async function blufiProvision(ssid) {
  const bf = BLE.blufi;
  const p = BLE.picker;
  if (!bf.client || bf.stage !== "wifi") return;
  const password = p.password;
  p.password = "";
  bf.stage = "provisioning";
  bf.step = "mode";
  bf.ssid = ssid;
  redrawBle();
  try {
    await bf.client.provision(ssid, password, (step) => {
      if (BLE.blufi !== bf) return;
      bf.step = step;
      redrawBle();
    });
    if (BLE.blufi !== bf) return;
    bf.stage = "success";
    const d = nearbyDevice(bf.id);
    rememberBleDevice({ id: bf.id, name: d ? d.label : "Kestrel", sn: d ? d.sn : "", mode: "blufi" }, { wifi: ssid });
  } catch (e) {
    if (BLE.blufi !== bf) return;
    bf.stage = "failure";
    bf.steps = BF_PROVISION_STEPS;
    bf.error = errMessage(e);
  }
  redrawBle();
}

actions["bf-retry"] = () => {
  const bf = BLE.blufi;
  if (!bf.client) return;
  bf.stage = "wifi";
  bf.error = "";
  BLE.picker.error = "";
  redrawBle();
};

actions["bf-other"] = () => {
  dropLink();
  BLE.blufi = { stage: "pick" };
  BLE.devices = [];
  redrawBle();
};

// ---------------------------------------------------------------- shell hooks

hooks.blePanel = blePanelHtml;
hooks.bleDeviceRows = () => {
  const rows = rememberedRowsHtml();
  return rows ? `<div id="ble-remembered">${rows}</div>` : "";
};
hooks.bleHelp = () => (bleOn() && BLE.kl ? bleHelpLines() : []);
hooks.bleInstallButton = wirelessButtonHtml;

// Chains a hook after any an earlier script set; the first non-undefined
// answer wins.
function chainHook(name, fn) {
  const prev = hooks[name];
  hooks[name] = prev ? (...args) => {
    const r = prev(...args);
    return r !== undefined && r !== "" ? r : fn(...args);
  } : fn;
}

chainHook("modalTitle", (kind) => (kind === "wireless" ? wirelessTitle() : kind === "crop" ? t("crop_title") : undefined));
chainHook("modalBody", (kind) => (kind === "wireless" ? wirelessBody() : kind === "crop" ? cropBody() : undefined));
chainHook("modalClosable", (kind) => (kind === "wireless" && wirelessRunning() ? false : undefined));
chainHook("closeModal", (kind) => {
  if (kind === "wireless") {
    const w = BLE.wireless;
    BLE.wireless = null;
    if (w) w.checkSeq++;
  }
  if (kind === "crop") releaseCrop();
  adjustScan();
  return undefined;
});
chainHook("afterRender", () => {
  if (BLE.kl) BLE.kl.setLanguage(LANG);
  // The modules may have arrived before the first snapshot.
  if (BLE.kl && bleOn() && !BLE.bridge && !BLE.bridgeAsked) {
    BLE.bridgeAsked = true;
    readBridgeState();
  }
  if (route.page !== "tools" || route.tool !== "blufi") {
    if (BLE.blufi.stage !== "pick" && BLE.blufi.client === null) BLE.blufi = { stage: "pick" };
  }
  fillInputs();
  if (S.modal === "crop") drawCrop();
  ensureDeviceSession();
  adjustScan();
  return undefined;
});
chainHook("updatePanels", () => {
  fillInputs();
  if (S.modal === "crop") drawCrop();
  return undefined;
});
