"use strict";
// The page's frame and its Plays pages. Plain script sharing one global scope
// with the scripts loaded after it, which add their texts to I18N, their
// handlers to `actions`, their pages to `pages` and their callbacks to `hooks`.

const TOKEN = document.querySelector('meta[name="plays-token"]').content;

// The two community site origins the build knows, for the region switch.
const ORIGINS = { cn: "https://cn.kestrel-plays.example", global: "https://global.kestrel-plays.example" };

// Global page state.
const S = {
  server: null,
  catalog: null,
  catalogKey: "",
  catalogLoading: false,
  catalogError: "",
  byId: new Map(),
  bySlug: new Map(),
  view: { cat: "all", tab: "all", device: "all", q: "", sort: "newest" },
  limit: 60,
  detail: { slug: "", img: 0, tab: "intro" },
  modal: "",
  flash: newFlashState(),
  restore: { fullBackup: true, variant: "", confirming: false, logOpen: false },
  pendingDir: "",
  checking: false,
  appUpdate: { checking: false, checked: false, data: null, error: "" },
  advanced: readStore("plays-advanced") === "1",
  versionTaps: [],
  readyVersion: null,
  ready: new Set(),
};

function newFlashState() {
  return {
    mode: "play", slug: "", path: "", label: "", agreed: false,
    ports: null, port: "", scanning: false,
    fetchError: null, starting: false, staleKey: "",
  };
}

// Pages and callbacks that later scripts provide; each is optional.
// pages: device(), bleDevice(sub), tools(tool), me(list), each returning markup.
// hooks:
//   afterRender(route)       after every full render
//   portWatch(on)            on for the Device main page and the Tools pages
//   updatePanels()           on polls without a full render (job and batch panels)
//   jobDone(job)             once per finished device job
//   countView(play)          a play's detail was opened
//   engagement(play), bleInstallButton(play), commentsTab(play), commentsBody(play)
//                            markup for the detail dialog
//   modalTitle(kind), modalBody(kind), modalClosable(kind), closeModal(kind)
//                            dialogs of other kinds ("account", "wireless", "crop")
//   targetHead(flash)        the head of the install dialog for a file or a backup
//   batchPanel()             the hidden batch download panel of the settings
//   originChanged()          after the community site was switched
const pages = {};
const hooks = {};

// Lets several scripts share one hook: each is called in turn, and the first
// answer other than undefined is the hook's answer.
function addHook(name, fn) {
  const prev = hooks[name];
  hooks[name] = prev ? (...args) => {
    const r = prev(...args);
    return r !== undefined ? r : fn(...args);
  } : fn;
}

function readStore(key) {
  try { return localStorage.getItem(key) || ""; } catch { return ""; }
}
function writeStore(key, value) {
  try { localStorage.setItem(key, value); } catch { /* storage unavailable */ }
}

// ---------------------------------------------------------------- texts

const I18N = {
  zh: {
    nav_device: "设备", nav_plays: "玩法", nav_me: "我的", nav_settings: "设置",
    retry: "重试", done: "完成", close: "关闭", cancel: "取消", stop: "停止", log: "日志",
    refresh: "刷新", saved: "已保存", never: "从未", checking: "正在检查…", version: "版本",
    settings_title: "设置", back_me: "‹ 我的",
    s_library: "玩法存储目录", s_library_sub: "玩法库、封面和固件保存在这里。",
    change_dir: "更改目录", reveal: "在访达中显示", reveal_win: "在资源管理器中显示", reveal_linux: "在文件夹中显示",
    open_folder: "打开文件夹", usage: "已用", files: (n) => `${n} 个文件`, free: "可用",
    path_ph: "输入完整的文件夹路径，例如 /home/me/Kestrel",
    s_data: "离线玩法库", s_data_sub: "把玩法目录和封面下载到本机，离线也能浏览。",
    mode_label: "模式", mode_online: "在线（默认）", mode_offline: "离线缓存（含封面）",
    offline_download: "下载封面", last_sync: "上次更新", plays_ready: "已缓存固件",
    check_update: "检查玩法库更新", up_to_date: "已是最新", status: "状态", complete: "完整", incomplete: "不完整",
    s_language: "语言", lang_auto: "跟随系统",
    s_region: "地区与服务器", s_region_sub: "选择玩法社区所在的服务器。",
    region_cn: "中国大陆", region_global: "全球", region_switched: "已切换服务器",
    s_about: "关于", worker: "刷机组件", worker_ok: "就绪", worker_missing: "缺失", source: "来源",
    app_update_check: "检查应用更新", app_update_checking: "正在检查更新…", app_update_latest: "已是最新版本",
    app_update_found: (v) => `发现新版本 v${v}`, app_update_download: "下载更新", app_update_notes: "更新说明",
    app_update_err: "检查更新失败", hidden_on: "已显示隐藏功能", hidden_off: "已隐藏",
    stale_token: "页面已过期（应用已重新启动），请重新载入页面。", reload: "重新载入",
    lib_dir_updated: "已更新玩法存储目录", page_soon: "这一页还没有准备好。",

    sidebar_title: "分类", all_plays: "全部玩法", topics: "合集",
    hero_title: "玩法社区", hero_count: (n) => `${n} 个玩法`, hero_sub: "为 Kestrel 挑选玩法，一根数据线即可安装。",
    featured_kicker: "编辑推荐", featured: "精选", featured_badge: "精选",
    tab_all: "全部", search_ph: "搜索玩法、作者…",
    sort_newest: "最新", sort_downloads: "下载最多", sort_hearts: "最多喜欢", sort_comments: "最多评论",
    dev_filter_all: "全部机型", dev_filter_motion: "体感版", dev_filter_standard: "标准版",
    motion_badge: "体感", motion_only: "仅限体感版",
    results: (n) => `找到 ${n} 个玩法`, install: "安装", not_ready: "未下载", removed: "已下架",
    updated_today: "今天更新", updated_yesterday: "昨天更新", updated_days: (n) => `${n} 天前更新`,
    empty_title: "没有找到玩法", empty_sub: "换个关键词或筛选条件试试。",
    detail_title: "玩法详情", tab_intro: "介绍", tab_usage: "玩法说明", tab_changelog: "更新日志",
    nothing_here: "这里还没有内容。", flash_device: "USB 安装", flash_hint: "固件已下载，用数据线连接 Kestrel 即可安装。",
    open_web: "在网页中打开", firmware: "固件", no_firmware: "这个玩法没有可下载的固件。",
    removed_note: "这个玩法已从社区下架，仍可安装已下载的固件。",
    online_loading: "正在在线加载玩法…", online_err_title: "无法连接玩法社区",
    online_err_sub: "请检查网络后重试，或在设置中管理离线下载。", open_settings: "设置", refresh_online: "刷新",
    sync_title: "更新玩法库", sync_running: "正在更新…", sync_done: "更新完成", sync_failed: "更新失败",
    sync_cancelled: "更新已停止",
    phase_listing: "正在获取玩法列表", phase_topics: "正在获取合集", phase_planning: "正在比对变化",
    phase_catalog: "正在下载封面和介绍", phase_firmware: "正在下载固件", phase_indexing: "正在写入索引",
    phase_moving: "正在移动玩法库",
    throttled: (c) => `固件服务器繁忙，${c} 后继续。`, pill_firmware: "固件", pill_wait: "等待中",
    browse_while: "固件在后台下载，可以继续浏览玩法。", no_fw_btn: "无固件",
    fetch_title: "正在下载固件…", fetch_wait: (c) => `固件服务器繁忙，请在 ${c} 后重试。`,
    fetch_queue: "已排到玩法库更新的最前面，马上开始下载…",
    done_count: "已完成", failed_count: "失败", downloaded: "已下载", speed: "速度",
    retry_failed: "重试失败项", run_in_bg: "后台运行", continue_update: "继续",
    added: (n) => `新增 ${n}`, updated: (n) => `更新 ${n}`, removed_n: (n) => `下架 ${n}`,
    sync_pill: "正在更新", update_available: "玩法库有更新", update_now: "立即更新",
    banner_incomplete: "玩法库还没有下载完整。", banner_update: (n) => `有 ${n} 项更新`,
    move_title: "移动玩法库", moving_pill: "正在移动", move_q: "要把已下载的玩法移动到新目录吗？",
    move_yes: "移动玩法", move_no: "仅切换目录", move_no_sub: "仅切换目录时，新目录中的玩法库需要重新下载。",
    dir_changed: "已切换玩法存储目录",
    flash_title: "安装到 Kestrel", step_connect: "用数据线连接 Kestrel，然后选择它的串口。",
    searching: "正在查找设备…",
    no_ports: "没有找到设备。请检查：\n1. 使用能传输数据的 USB 线；\n2. 直接连接电脑，不经过扩展坞；\n3. 按住 BOOT 键再插入 USB；\n4. 关闭其他串口工具。列表会自动刷新。",
    no_kestrel: "没有检测到 Kestrel，下面只列出了其他串口。", port_conflict: "端口冲突",
    port_conflict_help: "有串口对应多个设备。请拔掉其他设备后刷新。", port_recommended: "推荐",
    start_flash: "安装", flash_agree: "我了解安装会覆盖设备上当前的玩法。",
    flash_warn: "安装过程中请不要拔线或退出应用。",
    stage_checking: "正在检查设备", stage_connecting: "正在连接", stage_writing: "正在写入",
    stage_verifying: "正在校验", stage_resetting: "正在重启设备", stage_starting: "正在开始",
    flash_done: "已安装", flash_done_sub: "设备已自动重启，可以开始玩了。",
    flash_done_replug: "设备没有自动重启，请拔下 USB 再重新插上。", flash_failed: "安装失败",
    chip: "芯片", mac: "MAC", flash_size: "Flash 容量",
    cardid_overwritten: "这个玩法覆盖了设备身份区。备份已保存在备份目录中；如需恢复，请联系 Tavrin。",
    restore_link: "设备无法启动？恢复出厂固件", open_backup: "打开备份目录",
  },
  en: {
    nav_device: "Device", nav_plays: "Plays", nav_me: "Me", nav_settings: "Settings",
    retry: "Retry", done: "Done", close: "Close", cancel: "Cancel", stop: "Stop", log: "Log",
    refresh: "Refresh", saved: "Saved", never: "Never", checking: "Checking…", version: "Version",
    settings_title: "Settings", back_me: "‹ Me",
    s_library: "Library folder", s_library_sub: "The plays library, its pictures and firmware are kept here.",
    change_dir: "Change folder", reveal: "Show in Finder", reveal_win: "Show in Explorer", reveal_linux: "Show in folder",
    open_folder: "Open folder", usage: "Used", files: (n) => `${n} files`, free: "Free",
    path_ph: "Full folder path, e.g. /home/me/Kestrel",
    s_data: "Offline library", s_data_sub: "Keep the catalog and its pictures on this computer to browse offline.",
    mode_label: "Mode", mode_online: "Online (default)", mode_offline: "Offline cached (covers)",
    offline_download: "Download covers", last_sync: "Last update", plays_ready: "Cached firmware",
    check_update: "Check library updates", up_to_date: "Up to date", status: "Status",
    complete: "Complete", incomplete: "Incomplete",
    s_language: "Language", lang_auto: "System",
    s_region: "Region and server", s_region_sub: "The community site the library comes from.",
    region_cn: "Chinese mainland", region_global: "Global", region_switched: "Server switched",
    s_about: "About", worker: "Flasher", worker_ok: "Ready", worker_missing: "Missing", source: "Source",
    app_update_check: "Check for app updates", app_update_checking: "Checking for updates…",
    app_update_latest: "Up to date", app_update_found: (v) => `New version v${v} available`,
    app_update_download: "Download update", app_update_notes: "Release notes", app_update_err: "Update check failed",
    hidden_on: "Hidden feature shown", hidden_off: "Hidden",
    stale_token: "This page is out of date (the application restarted). Reload it to continue.", reload: "Reload",
    lib_dir_updated: "Library folder updated", page_soon: "This page is not available yet.",

    sidebar_title: "Categories", all_plays: "All plays", topics: "Collections",
    hero_title: "Plays", hero_count: (n) => `${n} plays`, hero_sub: "Pick plays for your Kestrel and install them over a USB cable.",
    featured_kicker: "Editors' picks", featured: "Featured", featured_badge: "Featured",
    tab_all: "All", search_ph: "Search plays, authors…",
    sort_newest: "Newest", sort_downloads: "Downloads", sort_hearts: "Hearts", sort_comments: "Comments",
    dev_filter_all: "All models", dev_filter_motion: "Motion", dev_filter_standard: "Standard",
    motion_badge: "Motion", motion_only: "Motion model only",
    results: (n) => `${n} plays found`, install: "Install", not_ready: "Not downloaded", removed: "Removed",
    updated_today: "Updated today", updated_yesterday: "Updated yesterday", updated_days: (n) => `Updated ${n} days ago`,
    empty_title: "No plays found", empty_sub: "Try other words or filters.",
    detail_title: "Play details", tab_intro: "About", tab_usage: "How to play", tab_changelog: "Changelog",
    nothing_here: "Nothing here yet.", flash_device: "Install via USB",
    flash_hint: "Firmware downloaded. Connect your Kestrel with a cable to install.",
    open_web: "Open on the web", firmware: "Firmware", no_firmware: "No downloadable firmware for this play.",
    removed_note: "This play was removed from the community; downloaded firmware can still be installed.",
    online_loading: "Loading plays online…", online_err_title: "Unable to reach community",
    online_err_sub: "Check your network and retry, or manage offline downloads in Settings.",
    open_settings: "Settings", refresh_online: "Refresh",
    sync_title: "Update library", sync_running: "Updating…", sync_done: "Update complete", sync_failed: "Update failed",
    sync_cancelled: "Update stopped",
    phase_listing: "Listing plays", phase_topics: "Reading collections", phase_planning: "Comparing changes",
    phase_catalog: "Downloading pictures and texts", phase_firmware: "Downloading firmware",
    phase_indexing: "Writing the index", phase_moving: "Moving the library",
    throttled: (c) => `Firmware server busy; continuing in ${c}.`, pill_firmware: "Firmware", pill_wait: "Waiting",
    browse_while: "Firmware downloads in the background; keep browsing.", no_fw_btn: "No firmware",
    fetch_title: "Downloading firmware…", fetch_wait: (c) => `Firmware server busy. Try again in ${c}.`,
    fetch_queue: "Moved to the front of the library update; starting shortly…",
    done_count: "Done", failed_count: "Failed", downloaded: "Downloaded", speed: "Speed",
    retry_failed: "Retry failed", run_in_bg: "Background", continue_update: "Continue",
    added: (n) => `${n} added`, updated: (n) => `${n} updated`, removed_n: (n) => `${n} removed`,
    sync_pill: "Updating", update_available: "Library updates", update_now: "Update now",
    banner_incomplete: "The library is not fully downloaded.", banner_update: (n) => `${n} updates available`,
    move_title: "Move library", moving_pill: "Moving", move_q: "Move the downloaded plays to the new folder?",
    move_yes: "Move plays", move_no: "Switch folder only",
    move_no_sub: "If you only switch, the library has to be downloaded again into the new folder.",
    dir_changed: "Library folder switched",
    flash_title: "Install to Kestrel", step_connect: "Connect your Kestrel with a USB cable and choose its port.",
    searching: "Looking for devices…",
    no_ports: "No device found. Use a data USB cable directly connected to your computer, or hold BOOT while plugging in.",
    no_kestrel: "No Kestrel detected. Only other serial ports are listed.", port_conflict: "Port conflict",
    port_conflict_help: "Several devices share one port name. Unplug the others and refresh.",
    port_recommended: "Recommended",
    start_flash: "Install", flash_agree: "I understand this replaces the play on the device.",
    flash_warn: "Do not unplug the device or quit the app while installing.",
    stage_checking: "Checking the device", stage_connecting: "Connecting", stage_writing: "Writing",
    stage_verifying: "Verifying", stage_resetting: "Restarting the device", stage_starting: "Starting",
    flash_done: "Installed", flash_done_sub: "The device restarted by itself. Enjoy!",
    flash_done_replug: "Device did not auto-restart. Unplug and replug USB.", flash_failed: "Install failed",
    chip: "Chip", mac: "MAC", flash_size: "Flash size",
    cardid_overwritten: "This app overwrote the identity area. A backup was saved in your backup folder; contact Tavrin if recovery is needed.",
    restore_link: "Device will not start? Restore factory firmware", open_backup: "Open backup folder",
  },
};

const ERRORS = {
  network: ["Network error. Check your connection and retry.", "网络连接失败，请检查网络后重试。"],
  disk_space: ["Not enough disk space.", "磁盘空间不足。"],
  busy: ["Another task is running. Try again later.", "有任务正在进行，请稍后再试。"],
  target: ["Cannot write to the selected folder.", "无法写入所选目录。"],
  not_empty: ["The new folder is not empty. Choose an empty folder.", "新目录不是空的，请选择一个空文件夹。"],
  path: ["Invalid folder.", "目录无效。"],
  wrong_chip: ["Detected chip is not ESP32-C3 (not an Kestrel).", "检测到的芯片不是 ESP32-C3，这不是 Kestrel。"],
  secure: ["Secure Boot or Flash Encryption is enabled; cannot install.", "设备开启了安全启动或 Flash 加密，无法刷入。"],
  flash_size: ["Device flash is smaller than 8 MB.", "设备 Flash 容量不足 8 MB。"],
  connect: ["Cannot connect. Replug the cable or hold BOOT while plugging in USB.", "无法连接设备。请重新插拔数据线后重试；如仍失败，按住 BOOT 键再插入 USB。"],
  checksum: ["Firmware checksum mismatch. Update the library and retry.", "固件校验失败，请重新更新玩法库。"],
  image: ["Invalid firmware file.", "固件文件无效。"],
  image_chip: ["Firmware is not built for ESP32-C3.", "该固件不是为 Kestrel (ESP32-C3) 构建的。"],
  worker: ["Flasher unavailable.", "刷机组件不可用。"],
  other: ["Something went wrong.", "发生错误。"],
  no_picker: ["Enter the folder path directly.", "请直接输入文件夹路径。"],
  rate_limited: ["Firmware server busy. Try again shortly.", "固件服务器繁忙，请稍后重试。"],
  no_firmware: ["No downloadable firmware for this app.", "这个玩法没有可下载的固件。"],
  not_ready: ["Firmware not downloaded yet.", "固件还没有下载。"],
  port_permission: ["No permission to open the serial port. On Linux, install the .deb package and replug, or add your user to the dialout group.", "没有权限打开设备的串口。Linux 上请安装 .deb 安装包（会自动设置设备权限），然后重新插拔设备；也可以运行 sudo usermod -aG dialout $USER，注销后重新登录。"],
  no_device: ["Selected port disappeared. Reconnect Kestrel and refresh.", "没有找到设备：所选的串口已经不在了。请插好设备，点\"刷新\"后重新选择。"],
  port_conflict: ["Stopped: multiple devices share this port. Resolve the conflict and refresh.", "串口对应多个设备，已停止刷入。请排除端口冲突后刷新重试。"],
  not_found: ["No device found within 150s. Close other serial tools, hold BOOT while plugging in USB, and retry.", "150 秒内没有找到设备。请关闭其他串口工具，按住 BOOT 键再插入 USB 后重试。"],
  firmware: ["Official firmware check failed. Retry or reinstall the app.", "内置的出厂固件校验失败，请重新安装本程序。"],
  backup: ["Backup read failed. Replug and retry.", "读取设备备份失败，请拔插设备后重试。"],
  write: ["Write or verify failed. Keep plugged in and retry.", "写入或校验出厂固件失败。请不要拔线，直接再恢复一次。"],
  cardid_changed: ["Critical: identity area changed during restore. Stop using this device and contact Tavrin.", "严重错误：设备身份区在恢复过程中发生了变化。请停止使用这台设备，并联系 Tavrin。"],
  backup_dir: ["Cannot write to backup folder.", "无法写入备份目录。"],
  not_cancellable: ["Writing has started; waiting for write and verify to complete safely.", "已开始写入，为避免设备损坏，会等写入和校验完成。"],
  cancelled: ["Stopped.", "已停止。"],
  rk: ["The RK edition of Kestrel uses its own restore page on the community website.", "RK版 Kestrel 需要专用恢复方式，请在玩法社区网站打开RK版恢复页面。"],
};
for (const [code, [en, zh]] of Object.entries(ERRORS)) {
  I18N.en["err_" + code] = en;
  I18N.zh["err_" + code] = zh;
}

// English names that replace the catalog's category names.
const CATEGORY_EN = {
  games: "Games", productivity: "Productivity", information: "Info & Displays", learning: "Learn & Create",
  media: "Music & Visuals", social: "Events & Social", developer: "Experiments",
};

let LANG = "zh";

function t(key, ...args) {
  let v = I18N[LANG][key];
  if (v === undefined) v = I18N.zh[key];
  if (v === undefined) return key;
  return typeof v === "function" ? v(...args) : v;
}

function pick(rec) {
  if (rec == null) return "";
  if (typeof rec === "string") return rec;
  return LANG === "en" ? rec.en || rec.zh || "" : rec.zh || rec.en || "";
}

function errText(code, fallback) {
  if (code && Object.hasOwn(I18N.zh, "err_" + code)) return t("err_" + code);
  return fallback || t("err_other");
}

function esc(v) {
  return String(v ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function media(path) {
  if (!path) return "";
  if (/^https?:\/\//i.test(path)) return path;
  return "/media/" + String(path).split("/").filter((s) => s !== "").map(encodeURIComponent).join("/");
}

// ---------------------------------------------------------------- formatting

function fmtBytes(n) {
  if (n == null || !Number.isFinite(Number(n))) return "—";
  let v = Number(n);
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i < 2 ? String(Math.round(v)) : v.toFixed(1)) + " " + units[i];
}

function isZeroTime(s) { return !s || String(s).startsWith("0"); }

function fmtTime(s) {
  if (isZeroTime(s)) return t("never");
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return t("never");
  return d.toLocaleString(LANG === "zh" ? "zh-CN" : "en-US", {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
  });
}

function countdown(until) {
  if (isZeroTime(until)) return "";
  const ms = new Date(until).getTime() - Date.now();
  if (!(ms > 0)) return "";
  const secs = Math.ceil(ms / 1000);
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
}

function fmtNum(n) {
  n = Number(n) || 0;
  if (n < 10000) return String(n);
  if (LANG === "zh") return (n / 10000).toFixed(1) + "万";
  return (n / 1000).toFixed(n < 100000 ? 1 : 0) + "k";
}

// ---------------------------------------------------------------- API, toasts

class ApiError extends Error {
  constructor(message, code, status) {
    super(message);
    this.code = code || "";
    this.status = status;
  }
}

async function api(path, body) {
  const init = { headers: { "X-Plays-Token": TOKEN } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch("/api/" + path, init);
  } catch (e) {
    throw new ApiError(e.message || "network", "network", 0);
  }
  const text = await res.text();
  let data;
  try { data = text ? JSON.parse(text) : undefined; } catch { data = undefined; }
  if (res.status < 200 || res.status > 299) {
    // The token check answers in plain text; a JSON 403 is a route's own refusal.
    if (res.status === 403 && data === undefined) staleToken();
    const msg = (data && data.error) || text.trim() || res.statusText;
    throw new ApiError(msg, data && data.code, res.status);
  }
  return data;
}

// A 403 means the token no longer matches (the application restarted): no
// call can succeed until the page is reloaded, so say so once and for good.
function staleToken() {
  const el = document.getElementById("notice");
  if (!el.hidden) return;
  el.innerHTML = `<span>${esc(t("stale_token"))}</span><button class="btn primary" data-action="reload">${esc(t("reload"))}</button>`;
  el.hidden = false;
}

let toastTimer = 0;
function toast(message, isError) {
  const el = document.getElementById("toast");
  el.textContent = message;
  el.className = isError ? "error" : "";
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 3800);
}

function showError(e) {
  toast(errText(e && e.code, e && e.message), true);
}

// ---------------------------------------------------------------- actions

const actions = {};

document.addEventListener("click", (ev) => {
  const el = ev.target.closest("[data-action]");
  if (!el || el.disabled) return;
  const name = el.dataset.action;
  // Change-driven controls are handled by the change listener.
  if (name === "pick-port" || name === "flash-agree") return;
  const handler = actions[name];
  if (!handler) return;
  if (el.tagName === "A") ev.preventDefault();
  handler(el, ev);
});

document.addEventListener("change", (ev) => {
  const el = ev.target.closest("[data-action]");
  if (!el) return;
  const name = el.dataset.action;
  if ((name === "pick-port" || name === "flash-agree") && actions[name]) actions[name](el, ev);
});

// Broken pictures get a class instead of inline handlers.
document.addEventListener("error", (ev) => {
  if (ev.target instanceof HTMLImageElement) ev.target.classList.add("broken");
}, true);

document.addEventListener("keydown", (ev) => {
  if (ev.key !== "Escape") return;
  if (S.modal) {
    if (modalClosable()) closeModal();
  } else if (S.detail.slug) {
    closeDetail();
  }
});

actions.reload = () => location.reload();

// ---------------------------------------------------------------- routes

function parseRoute() {
  const raw = location.hash.replace(/^#/, "");
  const qi = raw.indexOf("?");
  const path = qi < 0 ? raw : raw.slice(0, qi);
  const query = new URLSearchParams(qi < 0 ? "" : raw.slice(qi + 1));
  let m;
  if ((m = path.match(/^\/play\/(.+)$/))) return { page: "plays", play: safeDecode(m[1]), query };
  if (path === "/settings") return { page: "settings", query };
  if (path === "/device") return { page: "device", query };
  if ((m = path.match(/^\/device\/(.+)$/))) return { page: "bleDevice", sub: safeDecode(m[1]), query };
  if (path === "/restore") return { page: "tools", tool: "restore", query };
  if (path === "/tools" || path.startsWith("/tools/")) {
    const tool = path.slice(7) || "restore";
    if (["restore", "backup", "backups", "blufi"].includes(tool)) return { page: "tools", tool, query };
    return { page: "device", query };
  }
  if (path === "/me" || path.startsWith("/me/")) return { page: "me", list: path.slice(4), query };
  return { page: "plays", play: "", query };
}

function safeDecode(s) {
  try { return decodeURIComponent(s); } catch { return s; }
}

const VIEW_DEFAULTS = { cat: "all", tab: "all", device: "all", q: "", sort: "newest" };

function libraryHash(view = S.view) {
  const q = new URLSearchParams();
  for (const k of Object.keys(VIEW_DEFAULTS)) {
    if (view[k] && view[k] !== VIEW_DEFAULTS[k]) q.set(k, view[k]);
  }
  const s = q.toString();
  return "#/" + (s ? "?" + s : "");
}

let route = parseRoute();

function applyRoute() {
  const before = route;
  const viewBefore = libraryHash();
  route = parseRoute();
  if (route.page === "plays" && !route.play) {
    for (const k of Object.keys(VIEW_DEFAULTS)) S.view[k] = route.query.get(k) || VIEW_DEFAULTS[k];
  }
  // Opening or closing a play leaves the grid as it is, scrolled and grown.
  const detailOnly = before.page === "plays" && route.page === "plays" && libraryHash() === viewBefore &&
    (!!before.play !== !!route.play || before.play !== route.play) && document.getElementById("grid");
  if (!detailOnly && route.page === "plays") S.limit = 60;
  if (route.page === "plays" && route.play) {
    if (route.play !== S.detail.slug) {
      S.detail = { slug: route.play, img: 0, tab: "intro", counted: false };
      const play = S.bySlug.get(route.play);
      if (play && hooks.countView) hooks.countView(play);
    }
  } else {
    S.detail = { slug: "", img: 0, tab: "intro" };
  }
  if (detailOnly && S.server) {
    lastHash = location.hash;
    renderTopbar();
    renderModal();
    return;
  }
  render();
}

window.addEventListener("hashchange", applyRoute);

// ---------------------------------------------------------------- language

function resolveLanguage() {
  const stored = S.server && S.server.language;
  if (stored === "zh" || stored === "en") return stored;
  if (S.server) return S.server.systemLanguage === "zh" ? "zh" : "en";
  return String(navigator.language || "").toLowerCase().startsWith("zh") ? "zh" : "en";
}

// ---------------------------------------------------------------- icons

const ICONS = {
  device: ['<rect x="6" y="3" width="12" height="18" rx="3" fill="none" stroke="currentColor" stroke-width="1.8"/><circle cx="12" cy="16" r="1.6" fill="currentColor"/>',
    '<rect x="6" y="3" width="12" height="18" rx="3" fill="currentColor"/><circle cx="12" cy="16" r="1.6" fill="#0c0c0d"/>'],
  plays: ['<rect x="3.5" y="3.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="13.5" y="3.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="3.5" y="13.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="13.5" y="13.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/>',
    '<rect x="3" y="3" width="8" height="8" rx="2" fill="currentColor"/><rect x="13" y="3" width="8" height="8" rx="2" fill="currentColor"/><rect x="3" y="13" width="8" height="8" rx="2" fill="currentColor"/><rect x="13" y="13" width="8" height="8" rx="2" fill="currentColor"/>'],
  me: ['<circle cx="12" cy="8.5" r="4" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M4.5 20.5c1-4 4-6 7.5-6s6.5 2 7.5 6" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>',
    '<circle cx="12" cy="8.5" r="4.5" fill="currentColor"/><path d="M4 21c1-4.5 4.2-6.8 8-6.8s7 2.3 8 6.8z" fill="currentColor"/>'],
  download: '<path d="M12 4v11m0 0-4.5-4.5M12 15l4.5-4.5M5 20h14" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>',
  heart: '<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/>',
  comment: '<path d="M4 5h16v11H9l-5 4z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/>',
  search: '<circle cx="11" cy="11" r="6.5" fill="none" stroke="currentColor" stroke-width="2"/><path d="m16 16 4.5 4.5" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
  close: '<path d="m6 6 12 12M18 6 6 18" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
  left: '<path d="m15 5-7 7 7 7" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>',
  right: '<path d="m9 5 7 7-7 7" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>',
  usb: '<path d="M12 3v14m0 0a2.5 2.5 0 1 0 0 .01M12 7l-4 3v3m4-2 4-2v3" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>',
};

function icon(name, filled) {
  const v = ICONS[name];
  const body = Array.isArray(v) ? v[filled ? 1 : 0] : v;
  return `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;
}

// ---------------------------------------------------------------- render

let lastHash = null;

function render() {
  if (!S.server) return;
  LANG = resolveLanguage();
  document.documentElement.lang = LANG === "zh" ? "zh-CN" : "en";
  document.title = "Kestrel";
  renderTopbar();
  const app = document.getElementById("app");
  const keepScroll = location.hash === lastHash;
  const scrollY = window.scrollY;
  app.innerHTML = pageHtml();
  app.className = "page-" + route.page;
  if (keepScroll) window.scrollTo(0, scrollY);
  else window.scrollTo(0, 0);
  lastHash = location.hash;
  applyBars(app);
  renderModal();
  if (route.page === "settings") loadUsage();
  if (route.page === "plays") watchSentinel();
  if (hooks.portWatch) hooks.portWatch(route.page === "device" || route.page === "tools");
  if (hooks.afterRender) hooks.afterRender(route);
}

function pageHtml() {
  switch (route.page) {
    case "settings": return settingsHtml();
    case "device": return pages.device ? pages.device() : placeholderHtml();
    case "bleDevice": return pages.bleDevice ? pages.bleDevice(route.sub) : placeholderHtml();
    case "tools": return pages.tools ? pages.tools(route.tool) : placeholderHtml();
    case "me": return pages.me ? pages.me(route.list) : meFallbackHtml();
    default: return playsPageHtml();
  }
}

function placeholderHtml() {
  return `<section class="panel narrow"><p class="muted">${esc(t("page_soon"))}</p></section>`;
}

// Until the community pages exist the Me page leads to the settings.
function meFallbackHtml() {
  return `<section class="narrow">${appUpdateBanner()}
    <a class="panel link-row" href="#/settings"><span>${esc(t("nav_settings"))}</span>${icon("right")}</a></section>`;
}

function appUpdateBanner() {
  const d = S.appUpdate.data;
  if (!d || !d.available) return "";
  return `<div class="banner amber"><span>${esc(t("app_update_found", d.latestVersion || ""))}</span>
    <a class="btn small" href="#/settings">${esc(t("nav_settings"))}</a></div>`;
}

function renderTopbar() {
  const active = {
    device: route.page === "device" || route.page === "tools" || route.page === "bleDevice",
    plays: route.page === "plays",
    me: route.page === "me" || route.page === "settings",
  };
  const dot = S.appUpdate.data && S.appUpdate.data.available ? '<span class="dot"></span>' : "";
  const link = (key, href, label, extra = "") =>
    `<a class="navlink${active[key] ? " active" : ""}" href="${esc(href)}">${icon(key, active[key])}<span>${esc(label)}</span>${extra}</a>`;
  document.getElementById("topnav").innerHTML =
    link("device", "#/device", t("nav_device")) + link("plays", libraryHash(), t("nav_plays")) + link("me", "#/me", t("nav_me"), dot);
  renderPill();
}

function renderPill() {
  const el = document.getElementById("topright");
  setHtml(el, pillHtml());
}

function pillHtml() {
  const sv = S.server;
  if (!sv) return "";
  const sy = sv.sync;
  if (sy.running) {
    let text, pct, amber = false;
    const total = sy.kind === "move" && sy.bytesTotal ? sy.bytesTotal : sy.total;
    const done = sy.kind === "move" && sy.bytesTotal ? sy.bytesDone : sy.done;
    pct = total ? (done / total) * 100 : 0;
    const cd = countdown(sy.throttledUntil);
    if (sy.kind === "move") text = t("moving_pill");
    else if (cd) { text = `${t("pill_wait")} ${cd}`; amber = true; }
    else if (sy.phase === "firmware") {
      text = `${t("pill_firmware")} ${sy.firmwareDone}/${sy.firmwareTotal}`;
      pct = sy.firmwareTotal ? (sy.firmwareDone / sy.firmwareTotal) * 100 : 0;
    } else text = `${t("sync_pill")} ${Math.round(pct)}%`;
    return `<button class="pill${amber ? " amber" : ""}" data-action="open-sync"><span class="spin"></span><span class="pill-text">${esc(text)}</span><span class="pill-bar"><i data-w="${pct}"></i></span></button>`;
  }
  if (sv.update && sv.update.available && sv.library.hasIndex) {
    return `<button class="pill amber" data-action="start-sync">${esc(t("update_available"))} · ${esc(t("update_now"))}</button>`;
  }
  return "";
}

// Replaces an element's markup only when it changed: most polls change
// nothing, and rewriting costs style and layout work.
function setHtml(el, html) {
  if (el.__html === html) return false;
  el.__html = html;
  el.innerHTML = html;
  applyBars(el);
  return true;
}

// Progress bars carry their width in data-w: the policy forbids inline styles.
function applyBars(root) {
  for (const el of root.querySelectorAll("[data-w]")) {
    const w = Math.max(0, Math.min(100, Number(el.dataset.w) || 0));
    el.style.width = w + "%";
  }
}

// ---------------------------------------------------------------- polling

let pollTimer = 0;
let pollRunning = false;
let pollAgain = false;
let pollAgainForce = false;
let pollSeq = 0;
let appliedSeq = 0;
let firstPoll = true;
const jobsSeen = new Set();

// One poll at a time: a call while one runs asks for another afterwards, so
// an older reply can never land after a newer one.
async function poll(force) {
  if (pollRunning) {
    pollAgain = true;
    pollAgainForce = pollAgainForce || !!force;
    return;
  }
  pollRunning = true;
  clearTimeout(pollTimer);
  let delay = 3000;
  try {
    const seq = ++pollSeq;
    const snap = await api("state");
    if (seq > appliedSeq) {
      appliedSeq = seq;
      await applySnapshot(snap, !!force);
    }
    delay = isBusy() ? 700 : 4000;
  } catch (e) {
    if (!(e instanceof ApiError)) console.warn(e);
  }
  pollRunning = false;
  if (pollAgain) {
    const f = pollAgainForce;
    pollAgain = pollAgainForce = false;
    poll(f);
    return;
  }
  pollTimer = setTimeout(poll, delay);
}

function isBusy() {
  const sv = S.server;
  if (!sv) return false;
  return !!(sv.sync.running || sv.flash.active || S.modal === "flash" || (sv.batch && sv.batch.running) || S.flash.starting);
}

function catalogKeyOf(sv) {
  const l = sv.library;
  return [sv.origin, l.dir, l.hasIndex ? "1" : "0", l.syncedAt || ""].join("|");
}

async function applySnapshot(snap, force) {
  const prev = S.server;
  S.server = snap;
  const first = firstPoll;
  firstPoll = false;
  const prevLang = LANG;
  LANG = resolveLanguage();

  let reloaded = false;
  const key = catalogKeyOf(snap);
  if (key !== S.catalogKey) {
    S.catalogKey = key;
    if (first) { S.catalogLoading = true; render(); }
    await loadCatalog(false);
    reloaded = true;
  }

  if (snap.ready !== S.readyVersion) {
    S.readyVersion = snap.ready;
    if (!reloaded) loadReady();
  }

  if (S.modal === "flash") flashPollStep();
  if (S.flash.starting && jobIsNew(snap.flash)) S.flash.starting = false;

  const job = snap.flash;
  if (job.stage === "done" && !isZeroTime(job.startedAt)) {
    const jobKey = job.kind + "|" + job.startedAt;
    if (!jobsSeen.has(jobKey)) {
      jobsSeen.add(jobKey);
      if (prev && hooks.jobDone) hooks.jobDone(job);
    }
  }

  const syncEnded = prev && prev.sync.running && !snap.sync.running;
  if (first || force || reloaded || syncEnded || prevLang !== LANG) {
    render();
  } else {
    renderPill();
    updateModal();
    if (hooks.updatePanels) hooks.updatePanels();
  }
}

// A job record that did not exist when the install was asked for.
function jobIsNew(job) {
  return job.active || (job.stage !== "idle" && job.kind + "|" + job.startedAt !== S.flash.staleKey);
}

let catalogRequest = null;

function loadCatalog(forced) {
  if (catalogRequest) {
    // One request at a time; a forced reload waits for the running one.
    return forced ? catalogRequest.then(() => loadCatalog(true)) : catalogRequest;
  }
  S.catalogLoading = true;
  catalogRequest = (async () => {
    try {
      const cat = await api(forced ? "catalog?refresh=1" : "catalog");
      S.catalog = normaliseCatalog(cat);
      S.catalogError = "";
    } catch (e) {
      if (!forced) S.catalog = null;
      S.catalogError = errText(e.code, e.message);
    }
    S.catalogLoading = false;
    indexCatalog();
  })();
  return catalogRequest.finally(() => { catalogRequest = null; });
}

function normaliseCatalog(cat) {
  if (!cat || typeof cat !== "object") return { plays: [], categories: [], topics: [], recommendations: [] };
  for (const k of ["plays", "categories", "topics", "recommendations"]) if (!Array.isArray(cat[k])) cat[k] = [];
  return cat;
}

function indexCatalog() {
  S.byId = new Map();
  S.bySlug = new Map();
  S.ready = new Set();
  if (!S.catalog) return;
  for (const p of S.catalog.plays) {
    S.byId.set(p.id, p);
    S.bySlug.set(p.slug, p);
    if (p.ready) S.ready.add(p.slug);
  }
  S.topicSets = new Map(S.catalog.topics.map((tp) => [tp.key, new Set(tp.ids || [])]));
  filterCache = null;
}

let readyRequest = null;
async function loadReady() {
  if (readyRequest) return readyRequest;
  readyRequest = (async () => {
    try {
      const r = await api("ready");
      const changed = [];
      for (const slug of r.slugs || []) {
        const p = S.bySlug.get(slug);
        if (p && !p.ready) { p.ready = true; changed.push(slug); }
        S.ready.add(slug);
      }
      for (const slug of changed) redrawInstallButtons(slug);
      if (changed.length) updateModal();
    } catch { /* the next ready change asks again */ }
  })();
  await readyRequest;
  readyRequest = null;
}

function redrawInstallButtons(slug) {
  const p = S.bySlug.get(slug);
  if (!p) return;
  for (const el of document.querySelectorAll("[data-install-slug]")) {
    if (el.dataset.installSlug !== slug) continue;
    el.outerHTML = installButton(p, el.dataset.installPlace === "detail");
  }
}

// ---------------------------------------------------------------- plays page

function isMotionOnly(p) {
  if (p.motionOnly) return true;
  const devs = (p.supportedDevices || []).map((d) => String(d).toLowerCase());
  if (devs.length) {
    const motion = devs.some((d) => d.includes("wz") || d.includes("motion"));
    const standard = devs.some((d) => d.includes("rv") || d.includes("standard"));
    return motion && !standard;
  }
  return keywordMotion(p);
}

function keywordMotion(p) {
  const text = [p.title && p.title.zh, p.title && p.title.en, p.description && p.description.zh,
    p.description && p.description.en, ...(p.tags || [])].join(" ").toLowerCase();
  return ["motion", "w-z", "wz", "体感", "陀螺仪"].some((w) => text.includes(w));
}

function matchesDevice(p, filter) {
  if (filter === "all") return true;
  const devs = (p.supportedDevices || []).map((d) => String(d).toLowerCase());
  if (filter === "motion") {
    if (isMotionOnly(p)) return true;
    if (devs.length) return devs.some((d) => d.includes("wz") || d.includes("motion"));
    return keywordMotion(p);
  }
  if (filter === "standard") {
    if (isMotionOnly(p)) return false;
    return !devs.length || devs.some((d) => d.includes("rv") || d.includes("standard"));
  }
  return true;
}

function searchText(p) {
  if (p._search === undefined) {
    p._search = [p.title && p.title.zh, p.title && p.title.en, p.description && p.description.zh,
      p.description && p.description.en, p.author && p.author.name, p.slug].join(" ").toLowerCase();
  }
  return p._search;
}

let filterCache = null;

function filtered() {
  if (!S.catalog) return [];
  const v = S.view;
  const cacheKey = JSON.stringify(v);
  if (filterCache && filterCache.key === cacheKey && filterCache.catalog === S.catalog) return filterCache.list;
  let list = S.catalog.plays;
  if (v.cat !== "all") {
    if (v.cat.startsWith("topic:")) {
      const ids = S.topicSets.get(v.cat.slice(6)) || new Set();
      list = list.filter((p) => ids.has(p.id));
    } else list = list.filter((p) => p.category === v.cat);
  }
  if (v.tab !== "all") {
    const ids = S.topicSets.get(v.tab) || new Set();
    list = list.filter((p) => ids.has(p.id));
  }
  if (v.device !== "all") list = list.filter((p) => matchesDevice(p, v.device));
  const words = v.q.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length) list = list.filter((p) => { const s = searchText(p); return words.every((w) => s.includes(w)); });
  list = list.slice();
  const byId = (a, b) => (b.id || 0) - (a.id || 0);
  if (["downloads", "hearts", "comments"].includes(v.sort)) {
    list.sort((a, b) => (b[v.sort] || 0) - (a[v.sort] || 0) || byId(a, b));
  } else {
    list.sort((a, b) => {
      const x = a.publishedAt || "", y = b.publishedAt || "";
      return x < y ? 1 : x > y ? -1 : byId(a, b);
    });
  }
  const kept = list.filter((p) => !p.removed);
  if (kept.length !== list.length) list = kept.concat(list.filter((p) => p.removed));
  filterCache = { key: cacheKey, catalog: S.catalog, list };
  return list;
}

function featured() {
  const cat = S.catalog;
  const out = [];
  const seen = new Set();
  for (const id of cat.recommendations) {
    const p = S.byId.get(id);
    if (p && !p.removed && !seen.has(id)) { out.push(p); seen.add(id); }
  }
  if (out.length < 4) {
    const must = cat.topics.find((tp) => tp.key === "must-play");
    for (const id of (must && must.ids) || []) {
      const p = S.byId.get(id);
      if (p && !p.removed && !seen.has(id)) { out.push(p); seen.add(id); }
    }
  }
  return out.slice(0, 12);
}

function filtersActive() {
  const v = S.view;
  return v.cat !== "all" || v.tab !== "all" || v.device !== "all" || v.q.trim() !== "";
}

function categoryName(c) {
  if (LANG === "en" && CATEGORY_EN[c.key]) return CATEGORY_EN[c.key];
  return pick(c.name) || c.key;
}

function categoryLabel(key) {
  const c = S.catalog && S.catalog.categories.find((x) => x.key === key);
  if (c) return categoryName(c);
  return LANG === "en" && CATEGORY_EN[key] ? CATEGORY_EN[key] : key || "";
}

function playsPageHtml() {
  if (!S.catalog) {
    if (S.catalogLoading || !S.catalogError) {
      return `<div class="center-page"><div class="spinner big"></div><p>${esc(t("online_loading"))}</p></div>`;
    }
    return `<div class="center-page"><h2>${esc(t("online_err_title"))}</h2><p class="muted">${esc(t("online_err_sub"))}</p>
      <p class="error-text">${esc(S.catalogError)}</p>
      <div class="row"><button class="btn primary" data-action="refresh-catalog">${esc(t("retry"))}</button>
      <a class="btn" href="#/settings">${esc(t("open_settings"))}</a></div></div>`;
  }
  return `<div class="plays-layout">${sidebarHtml()}<div class="plays-main">${bannerHtml()}${headHtml()}
    <div id="featured-wrap"${filtersActive() ? " hidden" : ""}>${featuredHtml()}</div>
    ${tabsHtml()}${toolbarHtml()}<p id="result-line" class="muted result-line">${resultLine()}</p>
    <div id="grid" class="grid">${gridCards()}</div><div id="sentinel"></div></div></div>`;
}

function sidebarHtml() {
  const cat = S.catalog;
  const v = S.view;
  const live = cat.plays.filter((p) => !p.removed);
  const counts = new Map();
  for (const p of live) counts.set(p.category, (counts.get(p.category) || 0) + 1);
  const item = (key, iconText, label, n) =>
    `<button class="side-item${v.cat === key ? " active" : ""}" data-action="cat" data-cat="${esc(key)}"><span class="side-icon">${esc(iconText)}</span><span class="side-label">${esc(label)}</span><span class="side-count">${n}</span></button>`;
  let html = `<aside class="sidebar"><h3>${esc(t("sidebar_title"))}</h3>${item("all", "◎", t("all_plays"), live.length)}`;
  for (const c of cat.categories) html += item(c.key, c.icon || "•", categoryName(c), counts.get(c.key) || 0);
  if (cat.topics.length) {
    html += `<h3>${esc(t("topics"))}</h3>`;
    for (const tp of cat.topics) {
      html += item("topic:" + tp.key, tp.key === "must-play" ? "★" : "#", pick(tp.name) || tp.key, (tp.ids || []).length);
    }
  }
  return html + "</aside>";
}

function bannerHtml() {
  const sv = S.server;
  if (sv.sync.running && sv.sync.phase === "firmware") {
    return `<div class="banner"><span>${esc(t("browse_while"))}</span><button class="btn small" data-action="open-sync">${esc(t("sync_running"))}</button></div>`;
  }
  if (sv.library.hasIndex && !sv.sync.running && !sv.library.complete) {
    return `<div class="banner amber"><span>${esc(t("banner_incomplete"))}</span><button class="btn small" data-action="start-sync">${esc(t("continue_update"))}</button></div>`;
  }
  return "";
}

function headHtml() {
  const n = S.catalog.plays.filter((p) => !p.removed).length;
  const refresh = S.server.library.hasIndex ? "" :
    `<button class="btn small" data-action="refresh-catalog"${S.catalogLoading ? " disabled" : ""}>${esc(t("refresh_online"))}</button>`;
  return `<div class="page-head"><div><h2>${esc(t("hero_title"))} <span class="count">${esc(t("hero_count", n))}</span></h2>
    <p class="muted">${esc(t("hero_sub"))}</p></div>${refresh}</div>`;
}

function featuredHtml() {
  const list = featured();
  if (!list.length) return "";
  const cards = list.map((p) => `<button class="feat-card" data-action="open-play" data-slug="${esc(p.slug)}">
    <img src="${esc(media(p.cover || p.thumb))}" alt="" loading="lazy"><span class="feat-badge">${esc(t("featured_badge"))}</span>
    <span class="feat-title">${esc(pick(p.title))}</span></button>`).join("");
  return `<section class="featured"><div class="section-head"><div><span class="kicker">${esc(t("featured_kicker"))}</span><h3>${esc(t("featured"))}</h3></div>
    <div class="row"><button class="icon-btn" data-action="rail" data-dir="-1" aria-label="‹">${icon("left")}</button><button class="icon-btn" data-action="rail" data-dir="1" aria-label="›">${icon("right")}</button></div></div>
    <div class="rail" id="rail">${cards}</div></section>`;
}

function tabsHtml() {
  const topics = S.catalog.topics.filter((tp) => tp.key !== "must-play");
  if (!topics.length) return "";
  const tab = (key, label) => `<button class="tab${S.view.tab === key ? " active" : ""}" data-action="tab" data-tab="${esc(key)}">${esc(label)}</button>`;
  return `<div class="tabs">${tab("all", t("tab_all"))}${topics.map((tp) => tab(tp.key, pick(tp.name) || tp.key)).join("")}</div>`;
}

function toolbarHtml() {
  const v = S.view;
  const seg = (action, attr, cur, items) => `<div class="seg">${items.map(([k, label]) =>
    `<button class="${cur === k ? "active" : ""}" data-action="${action}" data-${attr}="${k}">${esc(label)}</button>`).join("")}</div>`;
  return `<div class="toolbar"><label class="search">${icon("search")}<input id="search" type="search" value="${esc(v.q)}" placeholder="${esc(t("search_ph"))}" autocomplete="off"></label>
    ${seg("device-filter", "device", v.device, [["all", t("dev_filter_all")], ["motion", t("dev_filter_motion")], ["standard", t("dev_filter_standard")]])}
    ${seg("sort", "sort", v.sort, [["newest", t("sort_newest")], ["downloads", t("sort_downloads")], ["hearts", t("sort_hearts")], ["comments", t("sort_comments")]])}</div>`;
}

function resultLine() {
  return filtersActive() ? esc(t("results", filtered().length)) : "";
}

function gridCards() {
  const list = filtered();
  if (!list.length) return `<div class="empty"><h3>${esc(t("empty_title"))}</h3><p class="muted">${esc(t("empty_sub"))}</p></div>`;
  return list.slice(0, S.limit).map(cardHtml).join("");
}

const TONES = 6;
// The letter badge sits under the picture, so a picture that fails to load
// (hidden by the error listener) leaves the badge.
function avatarHtml(author) {
  const name = (author && author.name) || "";
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(31, h) + name.charCodeAt(i)) | 0;
  const letter = name ? Array.from(name)[0].toUpperCase() : "A";
  const picture = author && author.avatar ? `<img src="${esc(media(author.avatar))}" alt="">` : "";
  return `<span class="avatar letter tone${Math.abs(h) % TONES}">${esc(letter)}${picture}</span>`;
}

function updatedLabel(p) {
  if (isZeroTime(p.updatedAt)) return "";
  const ms = Date.now() - new Date(p.updatedAt).getTime();
  if (!(ms >= 0)) return "";
  const days = Math.floor(ms / 86400000);
  if (days > 7) return "";
  const text = days === 0 ? t("updated_today") : days === 1 ? t("updated_yesterday") : t("updated_days", days);
  return `<span class="updated">${esc(text)}</span>`;
}

function cardHtml(p) {
  const chips = [];
  if (p.removed) chips.push(`<span class="chip red">${esc(t("removed"))}</span>`);
  else if (p.category) chips.push(`<span class="chip">${esc(categoryLabel(p.category))}</span>`);
  if (isMotionOnly(p)) chips.push(`<span class="chip violet">${esc(t("motion_badge"))}</span>`);
  return `<article class="card${p.removed ? " is-removed" : ""}" data-action="open-play" data-slug="${esc(p.slug)}">
    <div class="thumb"><img src="${esc(media(p.thumb || p.cover))}" alt="" loading="lazy"><div class="chips">${chips.join("")}</div>${updatedLabel(p)}</div>
    <div class="card-body"><h4 class="card-title">${esc(pick(p.title))}</h4><p class="card-desc">${esc(pick(p.description))}</p>
    <div class="card-author">${avatarHtml(p.author)}<span>${esc((p.author && p.author.name) || "")}</span></div>
    <div class="card-foot"><span class="stats"><span>${icon("download")}${esc(fmtNum(p.downloads))}</span><span>${icon("heart")}${esc(fmtNum(p.hearts))}</span><span>${icon("comment")}${esc(fmtNum(p.comments))}</span></span>
    ${installButton(p, false)}</div></div></article>`;
}

function installButton(p, inDetail) {
  const place = inDetail ? "detail" : "card";
  const attrs = `data-install-slug="${esc(p.slug)}" data-install-place="${place}"`;
  if (!p.ready && !p.downloadable) {
    return `<button class="btn ${inDetail ? "" : "small "}disabled-btn" ${attrs} disabled>${esc(t("no_fw_btn"))}</button>`;
  }
  const label = inDetail ? t("flash_device") : t("install");
  const title = p.ready ? "" : ` title="${esc(t("not_ready"))}"`;
  return `<button class="btn ${inDetail ? "" : "small "}${p.ready ? "primary" : "soft"}" ${attrs} data-action="flash" data-slug="${esc(p.slug)}"${title}>${inDetail ? icon("usb") : ""}${esc(label)}</button>`;
}

function redrawGrid() {
  const grid = document.getElementById("grid");
  if (!grid) return;
  grid.innerHTML = gridCards();
  const line = document.getElementById("result-line");
  if (line) line.innerHTML = resultLine();
  const feat = document.getElementById("featured-wrap");
  if (feat) feat.hidden = filtersActive();
}

let sentinelObserver = null;
function watchSentinel() {
  if (sentinelObserver) sentinelObserver.disconnect();
  const el = document.getElementById("sentinel");
  if (!el) return;
  sentinelObserver = new IntersectionObserver((entries) => {
    if (!entries.some((e) => e.isIntersecting)) return;
    const list = filtered();
    if (S.limit >= list.length) return;
    const grid = document.getElementById("grid");
    const from = S.limit;
    S.limit += 60;
    grid.insertAdjacentHTML("beforeend", list.slice(from, S.limit).map(cardHtml).join(""));
    // Still in view: grow again on the next frame.
    sentinelObserver.unobserve(el);
    requestAnimationFrame(() => sentinelObserver && sentinelObserver.observe(el));
  }, { rootMargin: "0px 0px 600px 0px" });
  sentinelObserver.observe(el);
}

function setView(changes) {
  location.hash = libraryHash({ ...S.view, ...changes });
}

actions.cat = (el) => setView({ cat: el.dataset.cat });
actions.tab = (el) => setView({ tab: el.dataset.tab });
actions["device-filter"] = (el) => setView({ device: el.dataset.device });
actions.sort = (el) => setView({ sort: el.dataset.sort });
actions["open-play"] = (el, ev) => {
  // Buttons inside a card do their own thing.
  const inner = ev.target.closest("[data-action]");
  if (inner && inner !== el && inner.dataset.action !== "open-play") return;
  location.hash = "#/play/" + encodeURIComponent(el.dataset.slug);
};
actions.rail = (el) => {
  const rail = document.getElementById("rail");
  if (rail) rail.scrollBy({ left: Number(el.dataset.dir) * rail.clientWidth, behavior: "smooth" });
};
actions["refresh-catalog"] = async () => {
  S.catalogError = "";
  S.catalogLoading = true;
  render();
  await loadCatalog(true);
  render();
};

let searchTimer = 0;
document.addEventListener("input", (ev) => {
  if (ev.target.id !== "search") return;
  clearTimeout(searchTimer);
  const value = ev.target.value;
  searchTimer = setTimeout(() => {
    S.view.q = value;
    S.limit = 60;
    const hash = libraryHash();
    history.replaceState(null, "", hash);
    lastHash = location.hash;
    redrawGrid();
    renderTopbar();
  }, 160);
});

// ---------------------------------------------------------------- detail

function closeDetail() {
  location.hash = libraryHash();
}
actions["close-detail"] = closeDetail;
actions.overlay = (el, ev) => {
  if (ev.target !== el) return;
  if (S.modal) { if (modalClosable()) closeModal(); } else closeDetail();
};
actions.img = (el) => {
  const p = S.bySlug.get(S.detail.slug);
  if (!p) return;
  const n = gallery(p).length;
  if (!n) return;
  const d = el.dataset;
  S.detail.img = d.to !== undefined ? Number(d.to) : (S.detail.img + Number(d.step) + n) % n;
  renderModal();
};
actions["detail-tab"] = (el) => { S.detail.tab = el.dataset.tab; renderModal(); };
actions["reveal-play"] = (el) => api("reveal", { target: "play", slug: el.dataset.slug }).catch(showError);
actions["open-web"] = (el) => api("open-web", { slug: el.dataset.slug }).catch(showError);
actions["reveal-backup"] = () => api("reveal", { target: "backup" }).catch(showError);

function gallery(p) {
  if (p.gallery && p.gallery.length) return p.gallery;
  return [p.cover || p.thumb].filter(Boolean);
}

function revealLabel() {
  const pf = S.server.platform;
  return pf === "windows" ? t("reveal_win") : pf === "linux" ? t("reveal_linux") : t("reveal");
}

function detailHtml(p) {
  if (!p) {
    return `<div class="overlay" data-action="overlay"><div class="dialog detail"><div class="dialog-head"><h3>${esc(t("detail_title"))}</h3>${closeBtn("close-detail")}</div>
      <div class="dialog-body"><p class="muted">${esc(S.catalog ? t("empty_title") : t("online_loading"))}</p></div></div></div>`;
  }
  const pics = gallery(p);
  const i = Math.min(S.detail.img, Math.max(0, pics.length - 1));
  const galleryHtml = pics.length ? `<div class="gallery"><img class="gallery-main" src="${esc(media(pics[i]))}" alt="">
      ${pics.length > 1 ? `<button class="icon-btn gal-prev" data-action="img" data-step="-1">${icon("left")}</button><button class="icon-btn gal-next" data-action="img" data-step="1">${icon("right")}</button>` : ""}
      <span class="gal-pos">${i + 1} / ${pics.length}</span></div>
      ${pics.length > 1 ? `<div class="thumbs">${pics.map((src, k) => `<button class="thumb-btn${k === i ? " active" : ""}" data-action="img" data-to="${k}"><img src="${esc(media(src))}" alt=""></button>`).join("")}</div>` : ""}` : "";
  const hint = p.removed ? t("removed_note") : p.ready ? t("flash_hint") : p.downloadable ? t("not_ready") : t("no_firmware");
  const fw = p.firmware || {};
  const sha = fw.sha256 ? `SHA-256 ${String(fw.sha256).slice(0, 16)}…` : "";
  const tabs = [["intro", t("tab_intro")], ["usage", t("tab_usage")], ["changelog", t("tab_changelog")]];
  if (hooks.commentsTab) tabs.push(["comments", hooks.commentsTab(p)]);
  const body = { intro: p.description, usage: p.instructions, changelog: p.changelog }[S.detail.tab];
  const tabBody = S.detail.tab === "comments" && hooks.commentsBody ? hooks.commentsBody(p) : prose(pick(body));
  return `<div class="overlay" data-action="overlay"><div class="dialog detail" role="dialog" aria-label="${esc(pick(p.title))}">
    <div class="dialog-head"><div class="card-author">${avatarHtml(p.author)}<span>${esc((p.author && p.author.name) || "")}</span></div>${closeBtn("close-detail")}</div>
    <div class="dialog-body detail-body${pics.length ? "" : " no-media"}">${pics.length ? `<div class="detail-media">${galleryHtml}</div>` : ""}
    <div class="detail-info"><h2 class="detail-title">${esc(pick(p.title))}${isMotionOnly(p) ? ` <span class="chip violet">${esc(t("motion_only"))}</span>` : ""}</h2>
    <div class="row wrap install-row">${installButton(p, true)}${hooks.bleInstallButton ? hooks.bleInstallButton(p) : ""}
      <button class="btn" data-action="reveal-play" data-slug="${esc(p.slug)}">${esc(revealLabel())}</button>
      <button class="btn" data-action="open-web" data-slug="${esc(p.slug)}">${esc(t("open_web"))}</button></div>
    <p class="hint${p.removed ? " warn" : ""}">${esc(hint)}</p>
    ${hooks.engagement ? hooks.engagement(p) : ""}
    <p class="fw-line muted">${esc(t("firmware"))} ${esc(fmtBytes(fw.size))}${sha ? " · " + esc(sha) : ""} · ${esc(categoryLabel(p.category))}</p>
    <div class="tabs small">${tabs.map(([k, label]) => `<button class="tab${S.detail.tab === k ? " active" : ""}" data-action="detail-tab" data-tab="${k}">${esc(label)}</button>`).join("")}</div>
    <div class="prose">${tabBody}</div></div></div></div></div>`;
}

function closeBtn(action) {
  return `<button class="icon-btn close" data-action="${action}" aria-label="${esc(t("close"))}">${icon("close")}</button>`;
}

// Light markup for descriptions: headings, lists, paragraphs, bold and code.
// The text is escaped first, so only the markup made here reaches the page.
function prose(text) {
  if (!text || !String(text).trim()) return `<p class="muted">${esc(t("nothing_here"))}</p>`;
  const lines = esc(text).replace(/\r\n?/g, "\n").split("\n");
  let out = "";
  let para = [];
  let list = null;  // { tag, items }
  const inline = (s) => s.replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>").replace(/`([^`]+)`/g, "<code>$1</code>");
  const flush = () => {
    if (para.length) { out += `<p>${para.map(inline).join("<br>")}</p>`; para = []; }
    if (list) { out += `<${list.tag}>${list.items.map((x) => `<li>${inline(x)}</li>`).join("")}</${list.tag}>`; list = null; }
  };
  for (const raw of lines) {
    const line = raw.trim();
    let m;
    if (!line) { flush(); continue; }
    if ((m = line.match(/^#{1,6} (.*)$/)) || (m = line.match(/^【(.*)】$/))) {
      flush();
      out += `<h4>${inline(m[1])}</h4>`;
      continue;
    }
    if ((m = line.match(/^(?:[-*•·]|&#39;) (.*)$/))) { addItem("ul", m[1]); continue; }
    if ((m = line.match(/^\d+(?:[.)]|、)\s*(.*)$/))) { addItem("ol", m[1]); continue; }
    if (list) flush();
    para.push(line);
  }
  flush();
  return out;

  function addItem(tag, item) {
    if (para.length || (list && list.tag !== tag)) flush();
    if (!list) list = { tag, items: [] };
    list.items.push(item);
  }
}

// ---------------------------------------------------------------- dialogs

function flashJobActive() {
  return !!(S.server && S.server.flash.active);
}

function modalClosable() {
  if (!S.modal) return true;
  if (hooks.modalClosable && hooks.modalClosable(S.modal) === false) return false;
  if (S.modal === "flash" && (flashJobActive() || S.flash.starting)) return false;
  return true;
}

function closeModal() {
  if (!modalClosable()) return;
  const kind = S.modal;
  S.modal = "";
  if (kind === "flash") {
    stopScan();
    S.flash = newFlashState();
    api("flash/reset", {}).catch(() => {});
  }
  if (hooks.closeModal) hooks.closeModal(kind);
  renderModal();
}
actions["close-modal"] = closeModal;

function openModal(kind) {
  S.modal = kind;
  renderModal();
}

function modalTitle() {
  switch (S.modal) {
    case "sync": return syncTitle();
    case "flash": return S.flash.mode === "play" ? t("flash_title") : (hooks.modalTitle ? hooks.modalTitle("flash") : t("flash_title"));
    case "move": return t("move_title");
    default: return hooks.modalTitle ? hooks.modalTitle(S.modal) : "";
  }
}

function modalBody() {
  switch (S.modal) {
    case "sync": return syncBody();
    case "flash": return flashBody();
    case "move": return moveBody();
    default: return hooks.modalBody ? hooks.modalBody(S.modal) : "";
  }
}

function renderModal() {
  const root = document.getElementById("modal-root");
  if (!S.server) return;
  if (!S.modal) {
    root.innerHTML = S.detail.slug ? detailHtml(S.bySlug.get(S.detail.slug)) : "";
    document.body.classList.toggle("has-modal", !!S.detail.slug);
    applyBars(root);
    return;
  }
  root.innerHTML = `<div class="overlay" data-action="overlay"><div class="dialog narrow" role="dialog">
    <div class="dialog-head"><h3 id="modal-title">${esc(modalTitle())}</h3>${modalClosable() ? closeBtn("close-modal") : ""}</div>
    <div class="dialog-body" id="modal-body">${modalBody()}</div></div></div>`;
  document.body.classList.add("has-modal");
  applyBars(root);
}

// Redraws the open dialog's body in place; an open log stays open and, when
// it was scrolled to the end, stays at the end.
function updateModal() {
  // The detail dialog changes between renders only through its install
  // buttons, which the ready list redraws on their own.
  if (!S.modal) return;
  const body = document.getElementById("modal-body");
  if (!body) { renderModal(); return; }
  const log = body.querySelector("details.log");
  const logOpen = log && log.open;
  const pre = log && log.querySelector("pre");
  const atEnd = !pre || pre.scrollHeight - pre.scrollTop - pre.clientHeight <= 8;
  const keepTop = pre ? pre.scrollTop : 0;
  const title = document.getElementById("modal-title");
  const newTitle = modalTitle();
  if (title.textContent !== newTitle) title.textContent = newTitle;
  // A field being typed in keeps its focus and caret across the redraw.
  const focused = body.contains(document.activeElement) && document.activeElement.id ? document.activeElement : null;
  const caret = focused && typeof focused.selectionStart === "number" ? [focused.selectionStart, focused.selectionEnd] : null;
  if (!setHtml(body, modalBody())) return;
  if (focused) {
    const again = document.getElementById(focused.id);
    if (again) {
      again.focus();
      if (caret) try { again.setSelectionRange(caret[0], caret[1]); } catch { /* not a text field */ }
    }
  }
  const head = body.parentElement.querySelector(".dialog-head");
  const closer = head.querySelector(".close");
  if (modalClosable() && !closer) head.insertAdjacentHTML("beforeend", closeBtn("close-modal"));
  if (!modalClosable() && closer) closer.remove();
  const nlog = body.querySelector("details.log");
  if (nlog && logOpen) {
    nlog.open = true;
    const npre = nlog.querySelector("pre");
    npre.scrollTop = atEnd ? npre.scrollHeight : keepTop;
  }
  applyBars(body);
}

function logHtml(lines) {
  if (!lines || !lines.length) return "";
  return `<details class="log"><summary>${esc(t("log"))}</summary><pre>${esc(lines.join("\n"))}</pre></details>`;
}

// ---------------------------------------------------------------- sync dialog

function syncTitle() {
  const sy = S.server.sync;
  if (sy.running) return sy.kind === "move" ? t("move_title") : t("sync_running");
  if (sy.phase === "done") return t("sync_done");
  if (sy.phase === "failed") return t("sync_failed");
  if (sy.phase === "cancelled") return t("sync_cancelled");
  return t("sync_title");
}

function syncBody() {
  const sy = S.server.sync;
  const move = sy.kind === "move";
  const pct = move && sy.bytesTotal ? (sy.bytesDone / sy.bytesTotal) * 100 : sy.total ? (sy.done / sy.total) * 100 : 0;
  let html = "";
  if (sy.running) {
    html += `<div class="progress"><i data-w="${pct}"></i></div><div class="row between"><span>${esc(t("phase_" + sy.phase))}</span><span class="muted">${Math.round(pct)}%</span></div>`;
  } else if (sy.phase === "done") {
    const parts = [t("added", sy.added), t("updated", sy.updated)];
    if (sy.removed) parts.push(t("removed_n", sy.removed));
    html += `<div class="big-tick">${icon("check")}</div><p class="center">${esc(parts.join(" · "))}</p>`;
  }
  const cd = countdown(sy.throttledUntil);
  if (sy.running && cd) html += `<p class="notice amber">${esc(t("throttled", cd))}</p>`;
  if (sy.running && sy.phase === "firmware") html += `<p class="notice">${esc(t("browse_while"))}</p>`;
  if (move || ["catalog", "firmware", "done", "cancelled", "failed"].includes(sy.phase)) {
    const showFw = sy.phase === "firmware" || !sy.running;
    const doneCell = showFw ? `${sy.firmwareDone}/${sy.firmwareTotal}` : String(sy.done);
    html += `<dl class="stats-grid"><div><dt>${esc(showFw ? t("firmware") : t("done_count"))}</dt><dd>${esc(doneCell)}</dd></div>
      <div><dt>${esc(t("failed_count"))}</dt><dd>${esc(sy.failed)}</dd></div>
      <div><dt>${esc(t("downloaded"))}</dt><dd>${esc(fmtBytes(sy.bytesDone))}</dd></div>
      <div><dt>${esc(t("speed"))}</dt><dd>${sy.running ? esc(fmtBytes(sy.speed)) + "/s" : "—"}</dd></div></dl>`;
  }
  if (sy.current && sy.current.length) html += `<p class="muted current">${esc(sy.current.join(" · "))}</p>`;
  if (sy.phase === "failed") html += `<p class="error-text">${esc(errText(sy.errorCode, sy.error))}</p>`;
  if (sy.failures && sy.failures.length) {
    html += `<ul class="failures">${sy.failures.map((f) => {
      const p = S.bySlug.get(f.slug);
      const name = pick(f.title) || (p && pick(p.title)) || f.slug;
      return `<li><b>${esc(name)}</b> <span class="muted">${esc(f.error || errText(f.code))}</span></li>`;
    }).join("")}</ul>`;
  }
  let buttons;
  if (sy.running) {
    buttons = (S.modal === "sync" ? `<button class="btn" data-action="close-modal">${esc(t("run_in_bg"))}</button>` : "") +
      `<button class="btn danger" data-action="cancel-sync">${esc(t("stop"))}</button>`;
  } else if (sy.failed || sy.phase === "failed" || sy.phase === "cancelled") {
    buttons = `<button class="btn" data-action="close-modal">${esc(t("close"))}</button>` +
      `<button class="btn primary" data-action="start-sync">${esc(sy.failed ? t("retry_failed") : t("continue_update"))}</button>`;
  } else {
    buttons = `<button class="btn primary" data-action="close-modal">${esc(t("done"))}</button>`;
  }
  return html + `<div class="dialog-foot">${buttons}</div>`;
}

actions["open-sync"] = () => openModal("sync");

let syncStarting = false;
actions["start-sync"] = async () => {
  if (syncStarting) return;
  syncStarting = true;
  try {
    await api("sync/start", {});
    if (S.server.library.hasIndex) openModal("sync");
    else if (S.modal === "sync") closeModal();
  } catch (e) {
    showError(e);
  } finally {
    syncStarting = false;
  }
  poll();
};

actions["cancel-sync"] = async () => {
  try { await api("sync/cancel", {}); } catch (e) { showError(e); }
  poll();
};

// ---------------------------------------------------------------- library folder

function moveBody() {
  return `<p>${esc(t("move_q"))}</p><p class="path">${esc(S.pendingDir)}</p><p class="muted">${esc(t("move_no_sub"))}</p>
    <div class="dialog-foot"><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button>
    <button class="btn" data-action="set-dir" data-mode="switch">${esc(t("move_no"))}</button>
    <button class="btn primary" data-action="set-dir" data-mode="move">${esc(t("move_yes"))}</button></div>`;
}

let dirBusy = false;
actions["choose-dir"] = async () => {
  if (dirBusy) return;
  let dir;
  if (S.server.native) {
    try { dir = ((await api("library/choose", {})) || {}).dir || ""; } catch (e) { showError(e); return; }
  } else {
    const input = document.getElementById("lib-path");
    dir = input ? input.value.trim() : "";
  }
  if (!dir || dir === S.server.library.dir) return;
  S.pendingDir = dir;
  if (S.server.library.hasIndex) { openModal("move"); return; }
  dirBusy = true;
  try {
    await api("library/set", { dir, mode: "switch" });
    toast(t("lib_dir_updated"));
  } catch (e) {
    showError(e);
  } finally {
    dirBusy = false;
  }
  poll(true);
};

actions["set-dir"] = async (el) => {
  if (dirBusy) return;
  const mode = el.dataset.mode;
  dirBusy = true;
  try {
    await api("library/set", { dir: S.pendingDir, mode });
    if (mode === "move") S.modal = "sync";
    else { S.modal = ""; toast(t("dir_changed")); }
    renderModal();
  } catch (e) {
    S.modal = "";
    renderModal();
    showError(e);
  } finally {
    dirBusy = false;
  }
  poll(true);
};

// ---------------------------------------------------------------- install dialog

function flashPlay() {
  return S.bySlug.get(S.flash.slug);
}

function playReady(slug) {
  const p = S.bySlug.get(slug);
  return S.ready.has(slug) || !!(p && p.ready);
}

// The job as this dialog sees it: the record left from before the dialog
// opened counts as idle.
function dialogJob() {
  const job = S.server.flash;
  if (!job.active && job.kind + "|" + job.startedAt === S.flash.staleKey) return { stage: "idle", active: false };
  return job;
}

function jobIdleForDialog() {
  const job = dialogJob();
  if (S.flash.starting) return false;
  if (job.active) return false;
  if (job.stage === "idle") return true;
  return S.flash.mode === "play" && job.slug !== S.flash.slug;
}

actions.flash = (el) => openFlash(el.dataset.slug);

function openFlash(slug) {
  const job = S.server.flash;
  const p = S.bySlug.get(slug);
  if (!p || (!p.ready && !p.downloadable)) return;
  if (job.active && (job.kind !== "flash" || job.slug !== slug)) { toast(t("err_busy"), true); return; }
  stopScan();
  S.flash = newFlashState();
  S.flash.slug = slug;
  if (!job.active) S.flash.staleKey = job.kind + "|" + job.startedAt;
  openModal("flash");
  if (!job.active) api("flash/reset", {}).catch(() => {});
  if (!playReady(slug)) fetchFirmware();
  else startScan();
  poll();
}

// The install dialog for a local file ("file") or a backup ("backup"), opened
// by the tools pages: straight to the port step.
function openFlashTarget(mode, path, label) {
  const job = S.server.flash;
  if (job.active) { toast(t("err_busy"), true); return; }
  stopScan();
  S.flash = newFlashState();
  Object.assign(S.flash, { mode, path: path || "", label: label || "" });
  S.flash.staleKey = job.kind + "|" + job.startedAt;
  openModal("flash");
  api("flash/reset", {}).catch(() => {});
  startScan();
  poll();
}

async function fetchFirmware() {
  S.flash.fetchError = null;
  S.flash.fetchAsked = true;
  updateModal();
  try {
    await api("firmware/fetch", { slug: S.flash.slug });
  } catch (e) {
    S.flash.fetchError = { code: e.code, message: e.message };
    updateModal();
  }
  poll();
}
actions["fetch-retry"] = fetchFirmware;

// Poll step for the install dialog: notice a finished fetch, start the scan.
function flashPollStep() {
  const f = S.flash;
  if (f.mode === "play" && f.slug) {
    const fetch = S.server.fetch;
    if (fetch.slug === f.slug && fetch.done && !playReady(f.slug)) {
      const p = S.bySlug.get(f.slug);
      if (p) p.ready = true;
      S.ready.add(f.slug);
      redrawInstallButtons(f.slug);
      loadReady();
    }
  }
  const ready = f.mode !== "play" || playReady(f.slug);
  if (ready && !f.scanning && jobIdleForDialog()) startScan();
}

let scanTimer = 0;
let scanInFlight = false;

function startScan() {
  if (S.flash.scanning) return;
  S.flash.scanning = true;
  scanOnce();
}

function stopScan() {
  S.flash.scanning = false;
  clearTimeout(scanTimer);
}

// One listing at a time; the next starts 2.5 s after this one ended, so a
// slow listing never piles up requests.
async function scanOnce() {
  clearTimeout(scanTimer);
  if (scanInFlight || !S.flash.scanning) return;
  scanInFlight = true;
  const flashState = S.flash;
  let ports;
  try {
    ports = await api("ports");
    if (!Array.isArray(ports)) ports = [];
  } catch (e) {
    ports = [];
    if (e.code === "worker") showError(e);
  }
  scanInFlight = false;
  if (flashState !== S.flash || S.modal !== "flash") return;
  S.flash.ports = ports;
  choosePort();
  updateModal();
  if (S.flash.scanning && jobIdleForDialog()) scanTimer = setTimeout(scanOnce, 2500);
  else S.flash.scanning = false;
}

function choosePort() {
  const selectable = S.flash.ports.filter((p) => !p.conflict);
  if (selectable.some((p) => p.path === S.flash.port)) return;
  const rec = selectable.filter((p) => p.recommended);
  if (rec.length === 1) S.flash.port = rec[0].path;
  else if (selectable.length === 1) S.flash.port = selectable[0].path;
  else S.flash.port = "";
}

actions["pick-port"] = (el) => { S.flash.port = el.value; updateModal(); };
actions["flash-agree"] = (el) => { S.flash.agreed = el.checked; updateModal(); };
actions["scan-ports"] = () => {
  S.flash.ports = null;
  updateModal();
  stopScan();
  startScan();
};

function canInstall() {
  const f = S.flash;
  if (!f.ports || !f.agreed || f.starting) return false;
  const port = f.ports.find((p) => p.path === f.port);
  if (!port || port.conflict) return false;
  if (f.mode === "file" && !f.path && S.server.native) return false;
  return true;
}

actions["start-flash"] = async () => {
  if (!canInstall()) return;
  const f = S.flash;
  // Hold the dialog open until a poll shows the job or the start fails.
  f.starting = true;
  f.staleKey = S.server.flash.kind + "|" + S.server.flash.startedAt;
  stopScan();
  updateModal();
  try {
    if (f.mode === "play") await api("flash/start", { slug: f.slug, port: f.port });
    else if (f.mode === "file") await api("flash/file", { path: f.path, port: f.port });
    else await api("backups/restore", { path: f.path, port: f.port });
  } catch (e) {
    f.starting = false;
    showError(e);
    updateModal();
    startScan();
    return;
  }
  poll();
};

actions["flash-retry"] = () => {
  S.flash.staleKey = S.server.flash.kind + "|" + S.server.flash.startedAt;
  S.flash.ports = null;
  api("flash/reset", {}).catch(() => {});
  stopScan();
  updateModal();
  startScan();
};

actions["go-restore"] = (el, ev) => {
  if (flashJobActive()) { ev.preventDefault(); return; }
  closeModal();
  location.hash = "#/tools/restore";
};

function stepDots(n) {
  return `<div class="steps">${[1, 2, 3].map((i) => `<span class="${i <= n ? "on" : ""}"></span>`).join("")}</div>`;
}

function flashTitleOf(p) {
  if (!p) return S.flash.slug;
  if (p.slug === S.server.installer && Object.hasOwn(I18N.zh, "installer_name")) return t("installer_name");
  return pick(p.title);
}

function flashBody() {
  const f = S.flash;
  const job = dialogJob();
  const p = flashPlay();
  const idle = jobIdleForDialog();
  if (f.mode === "play" && idle && !f.starting && !playReady(f.slug)) return fetchStepHtml(p);
  if (idle && !f.starting) return portStepHtml(p);
  if (f.starting && !job.active && !(job.stage === "done" || job.stage === "failed")) return runningHtml(p, { stage: "starting", percent: 0, logs: [] });
  if (job.stage === "done") return doneHtml(p, job);
  if (job.stage === "failed" || job.stage === "cancelled") return failedHtml(p, job);
  return runningHtml(p, job);
}

function targetHead(p) {
  if (S.flash.mode !== "play") {
    if (hooks.targetHead) return hooks.targetHead(S.flash);
    return `<div class="target"><b>${esc(S.flash.label || S.flash.path)}</b></div>`;
  }
  return `<div class="target"><b>${esc(flashTitleOf(p))}</b>${p && p.firmware ? ` <span class="muted">${esc(fmtBytes(p.firmware.size))}</span>` : ""}</div>`;
}

function fetchStepHtml(p) {
  const f = S.flash;
  const fetch = S.server.fetch;
  let err = f.fetchError;
  if (!err && fetch.slug === f.slug && !fetch.running && !fetch.done && fetch.errorCode) {
    err = { code: fetch.errorCode, message: fetch.error, until: fetch.throttledUntil };
  }
  let body;
  if (err) {
    const cd = err.code === "rate_limited" ? countdown(err.until || fetch.throttledUntil) : "";
    body = `<p class="error-text">${esc(cd ? t("fetch_wait", cd) : errText(err.code, err.message))}</p>`;
  } else {
    body = `<div class="row"><span class="spinner"></span><span>${esc(S.server.sync.running ? t("fetch_queue") : t("fetch_title"))}</span></div>`;
  }
  return `${stepDots(1)}${targetHead(p)}${body}<div class="dialog-foot"><button class="btn" data-action="close-modal">${esc(t("cancel"))}</button>
    ${err ? `<button class="btn primary" data-action="fetch-retry">${esc(t("retry"))}</button>` : ""}</div>`;
}

function hex4(n) { return (Number(n) || 0).toString(16).padStart(4, "0"); }

function portStepHtml(p) {
  const f = S.flash;
  let list;
  if (!f.ports) {
    list = `<div class="row"><span class="spinner"></span><span>${esc(t("searching"))}</span></div>`;
  } else if (!f.ports.length) {
    list = `<p class="notice pre">${esc(t("no_ports"))}</p>`;
  } else {
    const anyKestrel = f.ports.some((x) => x.recommended || x.conflict);
    list = (anyKestrel ? "" : `<p class="notice">${esc(t("no_kestrel"))}</p>`) + `<div class="ports">${f.ports.map((x) => {
      const label = x.conflict ? t("port_conflict") : x.label || x.path;
      return `<label class="port${x.conflict ? " conflict" : ""}${x.path === f.port ? " chosen" : ""}">
        <input type="radio" name="port" value="${esc(x.path)}" data-action="pick-port"${x.path === f.port ? " checked" : ""}${x.conflict ? " disabled" : ""}>
        <span class="port-main"><b>${esc(label)}</b><span class="muted">${esc(x.path)} · ${hex4(x.vid)}:${hex4(x.pid)}</span></span>
        ${x.recommended ? '<span class="chip green">ESP32-C3</span>' : ""}</label>`;
    }).join("")}</div>`;
    if (f.ports.some((x) => x.conflict)) list += `<p class="notice amber">${esc(t("port_conflict_help"))}</p>`;
  }
  const installerWarn = p && p.slug === S.server.installer && I18N.zh.installer_warn ? `<p class="notice amber">${esc(t("installer_warn"))}</p>` : "";
  const agree = f.mode === "backup" ? t("flash_agree_backup") : t("flash_agree");
  return `${stepDots(2)}${targetHead(p)}${installerWarn}<p>${esc(t("step_connect"))}</p>${list}
    <label class="agree"><input type="checkbox" data-action="flash-agree"${f.agreed ? " checked" : ""}> <span>${esc(agree)}</span></label>
    <p class="notice">${esc(t("flash_warn"))}</p>
    <div class="dialog-foot"><button class="btn" data-action="scan-ports">${esc(t("refresh"))}</button>
    <button class="btn" data-action="close-modal">${esc(t("cancel"))}</button>
    <button class="btn primary" data-action="start-flash"${canInstall() ? "" : " disabled"}>${esc(t("start_flash"))}</button></div>`;
}

function chipInfo(job) {
  const rows = [[t("chip"), job.chip], [t("mac"), job.mac], [t("flash_size"), job.flash]].filter(([, v]) => v);
  if (!rows.length) return "";
  return `<dl class="kv">${rows.map(([k, v]) => `<div><dt>${esc(k)}</dt><dd>${esc(v)}</dd></div>`).join("")}</dl>`;
}

function identityNote(job) {
  if (!job.cardidOverwritten) return "";
  return `<p class="notice amber">${esc(t("cardid_overwritten"))} <a href="#" data-action="reveal-backup">${esc(t("open_backup"))}</a></p>`;
}

function stageText(stage) {
  const key = "stage_" + stage;
  return Object.hasOwn(I18N.zh, key) ? t(key) : stage;
}

function runningHtml(p, job) {
  const pct = job.stage === "writing" || job.stage === "verifying" ? job.percent : job.stage === "resetting" ? 100 : 0;
  return `${stepDots(3)}${targetHead(p)}<p class="stage">${esc(stageText(job.stage))}…</p>
    <div class="progress"><i data-w="${pct}"></i></div>
    ${job.port ? `<p class="muted">${esc(job.port)}</p>` : ""}${chipInfo(job)}
    <p class="notice">${esc(t("flash_warn"))}</p>${logHtml(job.logs)}`;
}

function doneHtml(p, job) {
  const sub = job.restarted ? `<p class="center">${esc(t("flash_done_sub"))}</p>` : `<p class="notice amber">${esc(t("flash_done_replug"))}</p>`;
  return `${stepDots(3)}<div class="big-tick">${icon("check")}</div><h3 class="center">${esc(t("flash_done"))}</h3>
    <div class="center">${targetHead(p)}</div>${sub}
    ${chipInfo(job)}${identityNote(job)}${logHtml(job.logs)}
    <div class="dialog-foot"><button class="btn primary" data-action="close-modal">${esc(t("done"))}</button></div>`;
}

function failedHtml(p, job) {
  return `${stepDots(3)}<h3 class="fail-title">${esc(t("flash_failed"))}</h3>${targetHead(p)}
    <p class="error-text">${esc(errText(job.errorCode, job.error))}</p>${job.errorCode && job.error && errText(job.errorCode) !== job.error ? `<p class="muted detail-text">${esc(job.error)}</p>` : ""}
    ${chipInfo(job)}${identityNote(job)}${logHtml(job.logs)}
    <p><a href="#/tools/restore" data-action="go-restore">${esc(t("restore_link"))}</a></p>
    <div class="dialog-foot"><button class="btn" data-action="close-modal">${esc(t("close"))}</button>
    <button class="btn primary" data-action="flash-retry">${esc(t("retry"))}</button></div>`;
}

// ---------------------------------------------------------------- settings

function settingsHtml() {
  const sv = S.server;
  const lib = sv.library;
  const locked = sv.sync.running || sv.flash.active;
  const usage = S.usage;
  const usageLine = lib.dir && usage ? `${t("usage")} ${fmtBytes(usage.bytes)} · ${t("files", usage.files)} · ${t("free")} ${fmtBytes(usage.free)}` : "—";
  const dirField = sv.native
    ? `<p class="path">${esc(lib.dir || "—")}</p>`
    : `<input id="lib-path" class="input" type="text" value="${esc(lib.dir)}" placeholder="${esc(t("path_ph"))}" spellcheck="false">`;
  const panel = (title, sub, inner) => `<section class="panel"><h3>${esc(title)}</h3>${sub ? `<p class="muted">${esc(sub)}</p>` : ""}${inner}</section>`;

  let note = "";
  if (S.checking || sv.update.checking) note = t("checking");
  else if (!isZeroTime(sv.update.checkedAt)) {
    if (sv.update.error) note = t("err_network");
    else if (sv.update.available) note = t("banner_update", sv.update.changes);
    else note = t("up_to_date");
  }
  const library = panel(t("s_library"), t("s_library_sub"), `${dirField}<p class="muted" id="usage-line">${esc(usageLine)}</p>
    <div class="row"><button class="btn" data-action="choose-dir"${locked ? " disabled" : ""}>${esc(t("change_dir"))}</button>
    ${sv.native ? `<button class="btn" data-action="reveal-library"${lib.dir ? "" : " disabled"}>${esc(revealLabel())}</button>` : ""}</div>`);
  const data = panel(t("s_data"), t("s_data_sub"), `<dl class="kv">
    <div><dt>${esc(t("mode_label"))}</dt><dd>${esc(lib.hasIndex ? t("mode_offline") : t("mode_online"))}</dd></div>
    <div><dt>${esc(t("last_sync"))}</dt><dd>${esc(fmtTime(lib.syncedAt))}</dd></div>
    <div><dt>${esc(t("plays_ready"))}</dt><dd>${esc(`${lib.ready}/${lib.plays}`)}</dd></div>
    <div><dt>${esc(t("status"))}</dt><dd>${esc(lib.complete ? t("complete") : t("incomplete"))}</dd></div></dl>
    <div class="row">${lib.hasIndex ? `<button class="btn" data-action="check-lib-update"${sv.sync.running ? " disabled" : ""}>${esc(t("check_update"))}</button>` : ""}
    <button class="btn primary" data-action="start-sync"${sv.sync.running ? " disabled" : ""}>${esc(lib.hasIndex ? t("update_now") : t("offline_download"))}</button></div>
    ${note ? `<p class="muted">${esc(note)}</p>` : ""}`);
  const langBtn = (v, label) => `<button class="btn${sv.language === v ? " primary" : ""}" data-action="set-lang" data-lang="${v}">${esc(label)}</button>`;
  const language = panel(t("s_language"), "", `<div class="row">${langBtn("auto", t("lang_auto"))}${langBtn("zh", "中文")}${langBtn("en", "English")}</div>`);
  const current = sv.origin || ORIGINS.cn;
  const originBtn = (o, label) => `<button class="btn region${current === o ? " primary" : ""}" data-action="set-origin" data-origin="${esc(o)}"${locked ? " disabled" : ""}><b>${esc(label)}</b><span>${esc(o.replace(/^https?:\/\//, ""))}</span></button>`;
  const region = panel(t("s_region"), t("s_region_sub"), `<div class="row">${originBtn(ORIGINS.cn, t("region_cn"))}${originBtn(ORIGINS.global, t("region_global"))}</div>`);
  const batch = S.advanced && hooks.batchPanel ? hooks.batchPanel() : "";
  const about = panel(t("s_about"), "", `<dl class="kv">
    <div><dt>${esc(t("version"))}</dt><dd><button class="linkish" data-action="version-tap">${esc(sv.version)}</button></dd></div>
    <div><dt>${esc(t("worker"))}</dt><dd>${esc(sv.worker ? t("worker_ok") : t("worker_missing"))}</dd></div>
    <div><dt>${esc(t("source"))}</dt><dd>${esc(String(sv.origin || "").replace(/^https?:\/\//, ""))}</dd></div></dl>
    <div id="app-update">${appUpdateBlock()}</div>`);
  return `<div class="settings narrow"><a class="back" href="#/me">${esc(t("back_me"))}</a><h2>${esc(t("settings_title"))}</h2>
    ${library}${data}${language}${region}${batch}${about}</div>`;
}

function appUpdateBlock() {
  const u = S.appUpdate;
  let note = "";
  const d = u.data;
  if (u.checking) note = t("app_update_checking");
  else if (u.error) note = u.error;
  else if (d && d.available) {
    const summary = LANG === "zh" ? d.summaryZh || d.summaryEn : d.summaryEn || d.summaryZh;
    note = t("app_update_found", d.latestVersion || "") + (summary ? " — " + summary : "");
  } else if (u.checked) note = t("app_update_latest");
  return `<div class="row"><button class="btn" data-action="check-app-update"${u.checking ? " disabled" : ""}>${esc(t("app_update_check"))}</button>
    ${d && d.available ? `<button class="btn primary" data-action="open-update" data-url="${esc(d.downloadUrl || "")}">${esc(t("app_update_download"))}</button>
    <button class="btn" data-action="open-update" data-url="${esc(d.notesUrl || "")}">${esc(t("app_update_notes"))}</button>` : ""}</div>
    ${note ? `<p class="muted">${esc(note)}</p>` : ""}`;
}

let usageRequest = false;
async function loadUsage() {
  if (usageRequest) return;
  usageRequest = true;
  try {
    S.usage = await api("library/usage");
  } catch {
    S.usage = null;
  }
  usageRequest = false;
  const el = document.getElementById("usage-line");
  const lib = S.server.library;
  if (el && S.usage) el.textContent = lib.dir ? `${t("usage")} ${fmtBytes(S.usage.bytes)} · ${t("files", S.usage.files)} · ${t("free")} ${fmtBytes(S.usage.free)}` : "—";
}

actions["reveal-library"] = () => api("reveal", { target: "library" }).catch(showError);

actions["check-lib-update"] = async () => {
  S.checking = true;
  render();
  try {
    await api("update/check", {});
    await new Promise((r) => setTimeout(r, 1200));
  } catch (e) {
    showError(e);
  }
  S.checking = false;
  poll(true);
};

let settingsBusy = false;
actions["set-lang"] = async (el) => {
  if (settingsBusy) return;
  settingsBusy = true;
  try {
    await api("settings", { language: el.dataset.lang });
    S.server.language = el.dataset.lang;
    render();
  } catch (e) {
    showError(e);
  } finally {
    settingsBusy = false;
  }
  poll(true);
};

actions["set-origin"] = async (el) => {
  if (settingsBusy) return;
  settingsBusy = true;
  try {
    await api("settings", { origin: el.dataset.origin });
    toast(t("region_switched"));
    if (hooks.originChanged) hooks.originChanged();
  } catch (e) {
    showError(e);
  } finally {
    settingsBusy = false;
  }
  poll(true);
};

actions["version-tap"] = () => {
  const now = Date.now();
  S.versionTaps = S.versionTaps.filter((x) => now - x <= 3000);
  S.versionTaps.push(now);
  if (S.versionTaps.length < 5) return;
  S.versionTaps = [];
  S.advanced = !S.advanced;
  writeStore("plays-advanced", S.advanced ? "1" : "0");
  toast(S.advanced ? t("hidden_on") : t("hidden_off"));
  render();
};

actions["check-app-update"] = () => checkAppUpdate(false);
actions["open-update"] = (el) => api("open-update", { url: el.dataset.url }).catch(showError);

async function checkAppUpdate(silent) {
  const u = S.appUpdate;
  if (u.checking) return;
  u.checking = true;
  if (!silent) u.error = "";
  redrawAppUpdate();
  try {
    u.data = await api("app-update");
    u.checked = true;
    u.error = "";
    if (!silent && !(u.data && u.data.available)) toast(t("app_update_latest"));
  } catch (e) {
    if (!silent) {
      u.error = t("app_update_err");
      toast(t("app_update_err"), true);
    }
  }
  u.checking = false;
  if (S.server) renderTopbar();
  redrawAppUpdate();
}

function redrawAppUpdate() {
  const el = document.getElementById("app-update");
  if (el) el.innerHTML = appUpdateBlock();
}

// ---------------------------------------------------------------- start

function start() {
  LANG = resolveLanguage();
  applyRoute();
  poll(true);
  setTimeout(() => checkAppUpdate(true), 2500);
}

// The scripts loaded after this one register their pages first.
if (document.readyState === "complete") start();
else document.addEventListener("DOMContentLoaded", start);
