"use strict";
// The Device tab: the USB watch, the tool tiles, the devices remembered on
// this computer, the restore and backup jobs, the backup list, installs from
// a local file or a backup, and the batch download panel of the settings.

Object.assign(I18N.zh, {
  dev_title: "我的 Kestrel", dev_lead: "连接设备，安装玩法、备份或恢复出厂固件。",
  usb_title: "USB 连接", usb_connected: "已连接", usb_unknown: "未识别", usb_none: "未连接", usb_checking: "正在检查…",
  usb_none_sub: "用能传输数据的 USB 线把 Kestrel 连接到电脑。",
  usb_unknown_sub: "发现了串口，但没有识别出 Kestrel。", usb_many: (n) => `检测到 ${n} 台 Kestrel`,
  dev_go_plays: "去安装玩法", dev_restore: "恢复出厂固件",
  my_devices: "我的设备", my_devices_empty: "这台电脑还没有连接过设备。", dev_last_play: "上次安装",
  dev_seen: "最近连接", dev_remove: "移除",
  help_title: "使用帮助",
  help_items: [
    "请使用能传输数据的 USB 线，直接连接电脑。",
    "电脑没有识别到设备时，按住 BOOT 键再插入 USB。",
    "安装或恢复时不要拔线，也不要退出应用。",
    "恢复出厂固件前会先备份设备，备份保存在备份目录。",
    "设备无法启动时，可以随时恢复出厂固件。",
  ],
  tools_title: "工具", tools_lead: "备份、恢复和安装固件。",
  t_local: "安装本地固件", t_local_sub: "把电脑上的固件文件写入设备",
  t_backup: "备份固件", t_backup_sub: "把设备的 8 MB Flash 完整保存到电脑",
  t_backups: "备份管理", t_backups_sub: "查看、写回或删除备份",
  t_restore: "恢复出厂固件", t_restore_sub: "设备无法启动时使用",
  sec_installer: "无线安装", t_installer: "安装无线安装器", t_installer_sub: "之后可以用手机无线安装玩法",
  t_blufi: "设置 Wi-Fi", t_blufi_sub: "通过蓝牙给设备配置网络", needs_ble: "需要蓝牙",
  installer_missing: "玩法库中没有无线安装器，请先更新玩法库。",
  installer_warn: "安装后设备会进入安装模式，当前玩法和已保存的 Wi-Fi 会被清除。之后可以用手机无线安装玩法，或在这里恢复默认玩法。",
  backups_title: "备份管理", backups_lead: "备份保存在备份目录中。备份只能写回原来的那台设备（按 MAC 地址检查）。",
  backups_new: "新建备份", backups_empty: "还没有备份。", backups_kind_backup: "固件备份", backups_kind_restore: "恢复前备份",
  b_write: "写回设备", b_show: "在文件夹中显示", b_delete: "删除",
  b_delete_q: "删除这个备份文件吗？同一次会话的报告和身份区副本会保留。", b_deleted: "已删除备份",
  flash_agree_backup: "我了解写回会覆盖设备上当前的全部内容。",
  local_title: "安装本地固件", backup_write_title: "写回备份",
  file_choose: "选择文件", file_path_ph: "固件文件的完整路径，例如 /home/me/app.bin",
  file_hint: "必须是从 0x0 开始写入的 ESP32-C3 合并固件，最大 8 MB。", file_change: "更换文件", file_none: "还没有选择文件",
  batch_title: "批量下载固件", batch_start: "开始下载", batch_stop: "停止",
  batch_lead: (n) => `下载社区首屏 ${n} 个玩法的固件，方便离线安装（例如在展会上）。固件服务器会限速；限速时下载会等待后继续。`,
  batch_running: (d, n) => `正在下载 ${d}/${n}`,
  batch_done: (d, n, f) => `已完成 ${d}/${n}` + (f ? `，失败 ${f}` : ""),
  batch_wait: (c) => `固件服务器限速，${c} 后继续`, batch_none: "首屏没有可下载的玩法。",
  r_fw_auto: "自动识别（推荐）", r_fw_standard_cn: "标准版（国内）", r_fw_standard_intl: "标准版（海外）",
  r_fw_motion_cn: "体感版（国内）", r_fw_motion_intl: "体感版（海外）", r_fw_vela: "VELA 版",
  r_fw_online: "出厂固件", r_downloading: "正在下载出厂固件", r_downloading_sub: "下载后会先校验再写入。",
  restore_title: "恢复出厂固件", backup_title: "备份固件",
  backup_lead: "读取设备的全部 8 MB Flash，保存到备份目录，并校验备份。",
  backup_start: "开始备份", backup_again: "再备份一次",
  b_idle_sub: "用数据线连接 Kestrel，然后开始备份。", b_backup: "正在读取 Flash", b_backup_sub: "正在把设备的 Flash 读到电脑上。",
  b_verifying: "正在校验备份", b_verifying_sub: "再读一遍，确认备份完整。", b_done: "备份完成", b_done_sub: "备份已保存并校验。",
  b_failed: "备份失败", b_saved_to: "保存位置", b_warn: "备份时请不要拔线。",
  r_busy_backup: "正在备份固件，请等备份结束。", r_busy_restore: "正在恢复出厂固件，请等恢复结束。",
  r_busy_flash: "正在安装玩法，请等安装结束。",
  restore_lead: "把设备恢复为出厂固件，设备的身份区会保留。",
  restore_step1: "用数据线把 Kestrel 连接到电脑。", restore_step2: "点“开始恢复”；如果没有识别到设备，按住 BOOT 键重新插入 USB。",
  restore_start: "开始恢复", restore_confirm: "请确认只连接了一台 Kestrel。恢复过程中不要拔线，也不要退出应用。",
  restore_go: "确认恢复", r_warn: "恢复过程中请不要拔线或退出应用。", restore_stop: "停止", restore_stopping: "正在停止…",
  restore_again: "再恢复一台",
  r_idle: "准备好了", r_idle_sub: "连接设备后开始恢复。", r_preparing: "正在准备", r_preparing_sub: "正在准备出厂固件。",
  r_waiting: "正在等待设备", r_replug: "请拔下 USB 再插上；如果仍然没有反应，按住 BOOT 键再插入。",
  r_multiple: "检测到多台设备，请只保留一台 Kestrel。",
  r_code43: (port) => `Windows 报告 ${port} 上的 USB 错误，请重新插拔设备一次。`,
  r_not_seen: "还没有看到设备。请检查数据线，按住 BOOT 键再插入 USB。",
  r_waited: (s, max) => `已等待 ${s} 秒（最多 ${max} 秒）`,
  r_connecting: "正在连接设备", r_connecting_sub: "正在识别芯片和 Flash。",
  r_backup: "正在备份", r_backup_sub: "写入前先备份设备。", r_writing: "正在写入出厂固件", r_writing_sub: "请不要拔线。",
  r_verifying: "正在校验", r_verifying_sub: "逐段校验写入的数据。", r_resetting: "正在重启设备", r_resetting_sub: "马上就好。",
  r_done: "恢复完成", r_done_sub: "设备已自动重启。", r_done_replug: "设备没有自动重启，请拔下 USB 再插上。",
  r_failed: "恢复失败", r_failed_sub: "设备没有被改坏，可以直接重试。",
  r_cancelled: "已停止", r_cancelled_sub: "没有写入任何数据，可以重新开始。",
  r_blank_id: "设备身份区是空的。固件已恢复，但在线认证可能失败。请带上 MAC 地址联系 Tavrin。",
  r_unknown_id: "检测到不完整的身份区。如果在线认证失败，请带上 MAC 地址联系 Tavrin。",
  r_options: "选项", r_backup_dir: "备份目录",
  r_full: "先备份完整的 8 MB Flash（推荐）",
  r_safety: "绝不擦除整片 Flash，也不会覆盖完好的身份区。写入前先备份，每一段都会校验。",
  r_fw: "固件版本", loading: "正在加载…", back_device: "‹ 设备",
  ble_title: "蓝牙", ble_later: "附近的 Kestrel 会显示在这里。",
});

Object.assign(I18N.en, {
  dev_title: "My Kestrel", dev_lead: "Connect your device to install plays, back it up or restore its factory firmware.",
  usb_title: "USB connection", usb_connected: "Connected", usb_unknown: "Not recognised", usb_none: "Not connected",
  usb_checking: "Checking…", usb_none_sub: "Connect your Kestrel to this computer with a data USB cable.",
  usb_unknown_sub: "Serial ports found, but none looks like a Kestrel.", usb_many: (n) => `${n} Kestrels detected`,
  dev_go_plays: "Install plays", dev_restore: "Restore factory firmware",
  my_devices: "My devices", my_devices_empty: "No device has been connected to this computer yet.",
  dev_last_play: "Last play", dev_seen: "Last seen", dev_remove: "Remove",
  help_title: "Help",
  help_items: [
    "Use a USB cable that carries data, plugged straight into the computer.",
    "If the computer does not see the device, hold BOOT while plugging in USB.",
    "Do not unplug the device or quit the app while installing or restoring.",
    "A restore backs the device up first; backups are kept in the backup folder.",
    "If the device does not start, you can always restore its factory firmware.",
  ],
  tools_title: "Tools", tools_lead: "Back up, restore and install firmware.",
  t_local: "Install local firmware", t_local_sub: "Write a firmware file from this computer",
  t_backup: "Back up firmware", t_backup_sub: "Save the device's whole 8 MB flash",
  t_backups: "Backups", t_backups_sub: "Browse, write back or delete backups",
  t_restore: "Restore factory firmware", t_restore_sub: "When the device does not start",
  sec_installer: "Wireless install", t_installer: "Install the wireless installer", t_installer_sub: "Then install plays from your phone",
  t_blufi: "Set up Wi-Fi", t_blufi_sub: "Configure the device's network over Bluetooth", needs_ble: "Needs Bluetooth",
  installer_missing: "The library has no wireless installer. Update the library first.",
  installer_warn: "After installing, the device goes into install mode and its current app and saved Wi-Fi are cleared. You can then install apps wirelessly from your phone, or restore the default play here.",
  backups_title: "Backups",
  backups_lead: "Backups are kept in the backup folder. A backup can only be written back to the device it came from (checked by MAC address).",
  backups_new: "New backup", backups_empty: "No backups yet.", backups_kind_backup: "Firmware backup",
  backups_kind_restore: "Before restore",
  b_write: "Write to device", b_show: "Show in folder", b_delete: "Delete",
  b_delete_q: "Delete this backup file? The report and identity copies from the same session are kept.",
  b_deleted: "Backup deleted",
  flash_agree_backup: "I understand this replaces everything on the device.",
  local_title: "Install local firmware", backup_write_title: "Write backup to device",
  file_choose: "Choose file", file_path_ph: "Full path of the firmware file, e.g. /home/me/app.bin",
  file_hint: "It must be a merged ESP32-C3 image, written from 0x0, at most 8 MB.",
  file_change: "Change file", file_none: "No file chosen",
  batch_title: "Batch firmware download", batch_start: "Start download", batch_stop: "Stop",
  batch_lead: (n) => `Download the firmware of the ${n} plays on the first screen of the community so they can be installed offline, for example at a show. The firmware server limits downloads; when it does, the download waits and then continues.`,
  batch_running: (d, n) => `Downloading ${d}/${n}`,
  batch_done: (d, n, f) => `Finished ${d}/${n}` + (f ? `, ${f} failed` : ""),
  batch_wait: (c) => `Firmware server busy; continuing in ${c}`, batch_none: "No downloadable plays on the first screen.",
  r_fw_auto: "Auto-detect (recommended)", r_fw_standard_cn: "Standard (CN)", r_fw_standard_intl: "Standard (Global)",
  r_fw_motion_cn: "Motion Edition (CN)", r_fw_motion_intl: "Motion Edition (Global)", r_fw_vela: "VELA Edition",
  r_fw_online: "Factory firmware", r_downloading: "Downloading factory firmware",
  r_downloading_sub: "It is checked before anything is written.",
  restore_title: "Restore factory firmware", backup_title: "Back up firmware",
  backup_lead: "Reads the device's whole 8 MB flash into the backup folder and checks the copy.",
  backup_start: "Start backup", backup_again: "Back up again",
  b_idle_sub: "Connect your Kestrel with a cable, then start the backup.",
  b_backup: "Reading flash", b_backup_sub: "Copying the device's flash to this computer.",
  b_verifying: "Checking the backup", b_verifying_sub: "Reading once more to confirm the copy.",
  b_done: "Backup complete", b_done_sub: "The backup was saved and checked.", b_failed: "Backup failed",
  b_saved_to: "Saved to", b_warn: "Do not unplug the device during the backup.",
  r_busy_backup: "A firmware backup is running. Wait for it to finish.",
  r_busy_restore: "A restore is running. Wait for it to finish.",
  r_busy_flash: "A play is being installed. Wait for it to finish.",
  restore_lead: "Puts the factory firmware back on the device; its identity area is kept.",
  restore_step1: "Connect your Kestrel to this computer with a USB cable.",
  restore_step2: "Press Start restore; if the device is not found, hold BOOT while plugging in USB.",
  restore_start: "Start restore", restore_confirm: "Confirm only one Kestrel is connected. Do not unplug or quit during restore.",
  restore_go: "Restore now", r_warn: "Do not unplug the device or quit the app during the restore.",
  restore_stop: "Stop", restore_stopping: "Stopping…", restore_again: "Restore another",
  r_idle: "Ready", r_idle_sub: "Connect the device, then start the restore.",
  r_preparing: "Preparing", r_preparing_sub: "Getting the factory firmware ready.",
  r_waiting: "Waiting for the device", r_replug: "Unplug and replug USB; if nothing happens, hold BOOT while plugging in.",
  r_multiple: "Several devices found. Keep only one Kestrel connected.",
  r_code43: (port) => `Windows reported a USB error on ${port}. Replug the device once.`,
  r_not_seen: "No device seen yet. Check the cable and hold BOOT while plugging in USB.",
  r_waited: (s, max) => `Waited ${s}s (max ${max}s)`,
  r_connecting: "Connecting", r_connecting_sub: "Identifying the chip and flash.",
  r_backup: "Backing up", r_backup_sub: "The device is backed up before anything is written.",
  r_writing: "Writing factory firmware", r_writing_sub: "Keep the cable plugged in.",
  r_verifying: "Verifying", r_verifying_sub: "Every written segment is checked.",
  r_resetting: "Restarting the device", r_resetting_sub: "Almost done.",
  r_done: "Restore complete", r_done_sub: "The device restarted by itself.",
  r_done_replug: "Device did not auto-restart. Unplug and replug USB.",
  r_failed: "Restore failed", r_failed_sub: "Nothing was broken; you can retry right away.",
  r_cancelled: "Stopped", r_cancelled_sub: "Nothing was written. You can start again.",
  r_blank_id: "Device identity area is empty. Firmware is restored, but online auth may fail. Contact Tavrin with the MAC address.",
  r_unknown_id: "Incomplete identity area detected. Contact Tavrin with the MAC address if online auth fails.",
  r_options: "Options", r_backup_dir: "Backup folder", r_full: "Back up full 8 MB flash first (recommended)",
  r_safety: "Never erases the whole flash or overwrites an intact identity area. Backs up before writing and verifies every segment.",
  r_fw: "Firmware", loading: "Loading…", back_device: "‹ Device",
  ble_title: "Bluetooth", ble_later: "Kestrels nearby show here.",
});

const VARIANTS = [
  ["", "r_fw_auto"], ["kestrel-default", "r_fw_standard_cn"], ["kestrel-default-intl", "r_fw_standard_intl"],
  ["kestrel-motion-cn", "r_fw_motion_cn"], ["kestrel-motion-intl", "r_fw_motion_intl"], ["vela-default", "r_fw_vela"],
];
const RESTORE_STAGES = ["preparing", "waiting", "connecting", "checking", "downloading", "backup", "writing", "verifying", "cardid", "resetting"];
const MAX_WAIT_SECONDS = 150;
const MAX_DEVICES = 20;

// Device tab state: the last port list (null until the first answer), the
// backup list cache and the requests in flight.
const T = {
  ports: null, usbOn: false, usbTimer: 0, usbInFlight: false,
  backups: null, backupsLoading: false, backupsError: "", confirmDelete: "",
  busy: {},
};

// ---------------------------------------------------------------- USB watch

function watchUsb(on) {
  if (on === T.usbOn) return;
  T.usbOn = on;
  clearTimeout(T.usbTimer);
  if (on) listUsb();
}

// One listing at a time; the next starts 3 s after this one ended, so a slow
// listing never piles up requests.
async function listUsb() {
  if (!T.usbOn || T.usbInFlight) return;
  T.usbInFlight = true;
  let ports;
  try {
    ports = await api("ports");
    if (!Array.isArray(ports)) ports = [];
  } catch {
    ports = [];
  }
  T.usbInFlight = false;
  T.ports = ports;
  redrawUsbCards();
  clearTimeout(T.usbTimer);
  if (T.usbOn) T.usbTimer = setTimeout(listUsb, 3000);
}

function recommendedPorts() {
  return (T.ports || []).filter((p) => p && p.recommended);
}

function usbCardInner() {
  const ports = T.ports;
  const rec = recommendedPorts();
  let tone, pill, line;
  if (!ports) [tone, pill, line] = ["grey", t("usb_checking"), ""];
  else if (rec.length > 1) [tone, pill, line] = ["amber", t("usb_connected"), t("usb_many", rec.length)];
  else if (rec.length === 1) [tone, pill, line] = ["green", t("usb_connected"), `${rec[0].label || rec[0].path} · ${rec[0].path}`];
  else if (ports.length) [tone, pill, line] = ["amber", t("usb_unknown"), t("usb_unknown_sub")];
  else [tone, pill, line] = ["grey", t("usb_none"), t("usb_none_sub")];
  return `<span class="usb-icon${rec.length ? " on" : ""}">${icon("device", rec.length > 0)}</span>
    <span class="usb-text"><span class="chip ${tone}" data-usb-state="${tone}">${esc(pill)}</span><span class="usb-line muted">${esc(line)}</span></span>`;
}

function usbCardHtml() {
  return `<div class="usb-card" data-usb-card>${usbCardInner()}</div>`;
}

function redrawUsbCards() {
  for (const el of document.querySelectorAll("[data-usb-card]")) setHtml(el, usbCardInner());
  const head = document.getElementById("device-head-icon");
  if (head) setHtml(head, icon("device", recommendedPorts().length > 0));
}

// ---------------------------------------------------------------- remembered devices

// Unreadable or malformed content counts as nothing remembered.
function readDevices() {
  let list;
  try { list = JSON.parse(readStore("plays-devices") || "[]"); } catch { return []; }
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const d of list) {
    if (!d || typeof d !== "object" || typeof d.mac !== "string" || !d.mac) continue;
    const last = d.last && typeof d.last === "object" ? { zh: String(d.last.zh || ""), en: String(d.last.en || "") } : null;
    out.push({ mac: d.mac, flash: typeof d.flash === "string" ? d.flash : "", last, at: typeof d.at === "string" ? d.at : "" });
  }
  return out.slice(0, MAX_DEVICES);
}

function rememberDevice(job) {
  if (!job || !job.mac) return;
  const list = readDevices();
  const old = list.find((d) => d.mac === job.mac);
  let last = old ? old.last : null;
  if (job.kind === "flash" && job.slug) {
    const p = S.bySlug.get(job.slug);
    last = p && p.title ? { zh: p.title.zh || "", en: p.title.en || "" } : { zh: job.slug, en: job.slug };
  }
  const entry = { mac: job.mac, flash: job.flash || (old && old.flash) || "", last, at: new Date().toISOString() };
  const next = [entry, ...list.filter((d) => d.mac !== job.mac)].slice(0, MAX_DEVICES);
  writeStore("plays-devices", JSON.stringify(next));
}

function devicesHtml() {
  const ble = hooks.bleDeviceRows ? hooks.bleDeviceRows() : "";
  const rows = readDevices().map((d) => `<div class="dev-row">${icon("device")}<div class="dev-main">
      <b>${esc("Kestrel · " + d.mac)}</b>
      <span class="muted">${[d.flash ? esc(d.flash) : "", d.last ? `${esc(t("dev_last_play"))} ${esc(pick(d.last))}` : "",
        `${esc(t("dev_seen"))} ${esc(fmtTime(d.at))}`].filter(Boolean).join(" · ")}</span></div>
      <button class="btn small" data-action="forget-device" data-mac="${esc(d.mac)}">${esc(t("dev_remove"))}</button></div>`).join("");
  return ble + (rows || (ble ? "" : `<p class="muted">${esc(t("my_devices_empty"))}</p>`));
}

actions["forget-device"] = (el) => {
  const mac = el.dataset.mac;
  writeStore("plays-devices", JSON.stringify(readDevices().filter((d) => d.mac !== mac)));
  const box = document.getElementById("my-devices");
  if (box) setHtml(box, devicesHtml());
};

// ---------------------------------------------------------------- device page

function tileHtml(tone, title, sub, attrs, extra = "") {
  const inner = `<b>${esc(t(title))}</b><span>${esc(t(sub))}</span>${extra}`;
  if (attrs.startsWith("href=")) return `<a class="tile ${tone}" ${attrs}>${inner}</a>`;
  return `<button class="tile ${tone}" ${attrs}>${inner}</button>`;
}

pages.device = () => {
  const sv = S.server;
  const blePanel = hooks.blePanel ? hooks.blePanel()
    : `<section class="panel"><h3>${esc(t("ble_title"))}</h3><p class="muted">${esc(t(sv.ble ? "ble_later" : "needs_ble"))}</p></section>`;
  const blufi = sv.ble ? tileHtml("cyan", "t_blufi", "t_blufi_sub", 'href="#/tools/blufi"')
    : tileHtml("cyan", "t_blufi", "t_blufi_sub", "disabled", `<span class="chip">${esc(t("needs_ble"))}</span>`);
  const help = t("help_items").concat(sv.ble && hooks.bleHelp ? hooks.bleHelp() : []);
  return `<div class="device-page">
    <div class="page-head device-head"><span class="head-icon" id="device-head-icon">${icon("device", recommendedPorts().length > 0)}</span>
      <div><h2>${esc(t("dev_title"))}</h2><p class="muted">${esc(t("dev_lead"))}</p></div></div>
    <div class="two-col"><section class="panel"><h3>${esc(t("usb_title"))}</h3>${usbCardHtml()}
      <div class="row"><a class="btn" href="${esc(libraryHash())}">${esc(t("dev_go_plays"))}</a>
      <a class="btn primary" href="#/tools/restore">${esc(t("dev_restore"))}</a></div></section>${blePanel}</div>
    <h3>${esc(t("tools_title"))}</h3><p class="muted">${esc(t("tools_lead"))}</p>
    <div class="tiles">
      ${tileHtml("green", "t_restore", "t_restore_sub", 'href="#/tools/restore"')}
      ${tileHtml("cyan", "t_installer", "t_installer_sub", 'data-action="tool-installer"')}
      ${tileHtml("purple", "t_backup", "t_backup_sub", 'href="#/tools/backup"')}
      ${tileHtml("purple", "t_backups", "t_backups_sub", 'href="#/tools/backups"')}
      ${blufi}
      ${tileHtml("amber", "t_local", "t_local_sub", 'data-action="tool-local"')}
    </div>
    <section class="panel"><h3>${esc(t("my_devices"))}</h3><div id="my-devices">${devicesHtml()}</div></section>
    <details class="panel help"><summary>${esc(t("help_title"))}</summary><ol>${help.map((l) => `<li>${esc(l)}</li>`).join("")}</ol></details>
  </div>`;
};

pages.tools = (tool) => {
  if (tool === "backups") return backupsPageHtml();
  if (tool === "blufi") return pages.blufi ? pages.blufi() : pages.device();
  const backup = tool === "backup";
  return `<div class="tools-page"><a class="back" href="#/device">${esc(t("back_device"))}</a>
    <h2>${esc(t(backup ? "t_backup" : "t_restore"))}</h2>${usbCardHtml()}
    <div class="job-layout"><section class="panel job-main"><h3>${esc(t(backup ? "backup_title" : "restore_title"))}</h3>
      <p class="muted">${esc(t(backup ? "backup_lead" : "restore_lead"))}</p><div id="job-body">${jobBodyHtml(tool)}</div></section>
    <section class="panel job-options" id="job-options">${optionsHtml(tool)}</section></div></div>`;
};

// ---------------------------------------------------------------- job pages

function jobActive() {
  return !!S.server.flash.active;
}

function busyText(kind) {
  return t(kind === "backup" ? "r_busy_backup" : kind === "restore" ? "r_busy_restore" : "r_busy_flash");
}

function stepsHtml() {
  return `<ol class="job-steps"><li>${esc(t("restore_step1"))}</li><li>${esc(t("restore_step2"))}</li></ol>`;
}

function workerNotice() {
  return S.server.worker === false ? `<p class="notice error-text">${esc(t("err_worker"))}</p>` : "";
}

function jobBodyHtml(tool) {
  const job = S.server.flash;
  const kind = tool === "backup" ? "backup" : "restore";
  if (job.active && job.kind !== kind) return (kind === "restore" ? stepsHtml() : "") + `<p class="notice amber">${esc(busyText(job.kind))}</p>`;
  const mine = job.kind === kind ? job : { stage: "idle", logs: [] };
  const idle = !mine.active && (mine.stage === "idle" || mine.stage === "cancelled" || !mine.stage);
  if (kind === "restore") {
    if (idle) return restoreIdleHtml(mine);
    if (mine.stage === "done" && !mine.active) return restoreDoneHtml(mine);
    if (mine.stage === "failed" && !mine.active) return restoreFailedHtml(mine);
    return runningViewHtml(mine, false);
  }
  if (idle) {
    return `<p class="stage-head">${esc(mine.stage === "cancelled" ? t("r_cancelled") : t("b_idle_sub"))}</p>${workerNotice()}
      <div class="row"><button class="btn primary" data-action="backup-go">${esc(t("backup_start"))}</button></div>`;
  }
  if (mine.stage === "done" && !mine.active) {
    return `<div class="big-tick">${icon("check")}</div><h3 class="center">${esc(t("b_done"))}</h3><p class="center">${esc(t("b_done_sub"))}</p>
      ${mine.restarted ? "" : `<p class="notice amber">${esc(t("r_done_replug"))}</p>`}${chipInfo(mine)}
      <p>${esc(t("b_saved_to"))} <span class="path">${esc(mine.file || mine.session || "")}</span></p>
      <div class="row"><button class="btn" data-action="reveal-session">${esc(t("open_backup"))}</button>
      <button class="btn primary" data-action="backup-again">${esc(t("backup_again"))}</button></div>${jobLogHtml(mine)}`;
  }
  if (mine.stage === "failed" && !mine.active) {
    return `<h3 class="fail-title">${esc(t("b_failed"))}</h3>${errorLines(mine)}${chipInfo(mine)}
      <div class="row"><button class="btn primary" data-action="backup-go">${esc(t("retry"))}</button></div>${jobLogHtml(mine)}`;
  }
  return runningViewHtml(mine, true);
}

function errorLines(job) {
  const text = errText(job.errorCode, job.error);
  const detail = job.errorCode && job.error && job.error !== text ? `<p class="muted detail-text">${esc(job.error)}</p>` : "";
  return `<p class="error-text">${esc(text)}</p>${detail}`;
}

function restoreIdleHtml(job) {
  const cancelled = job.stage === "cancelled";
  const head = `<p class="stage-head"><b>${esc(t(cancelled ? "r_cancelled" : "r_idle"))}</b></p><p class="muted">${esc(t(cancelled ? "r_cancelled_sub" : "r_idle_sub"))}</p>`;
  const buttons = S.restore.confirming
    ? `<p class="notice amber">${esc(t("restore_confirm"))}</p><div class="row"><button class="btn" data-action="restore-unconfirm">${esc(t("cancel"))}</button>
      <button class="btn danger" data-action="restore-go">${esc(t("restore_go"))}</button></div>`
    : `<div class="row"><button class="btn primary" data-action="restore-confirm">${esc(t("restore_start"))}</button></div>`;
  return stepsHtml() + head + workerNotice() + buttons;
}

function restoreDoneHtml(job) {
  const sub = job.restarted ? `<p class="center">${esc(t("r_done_sub"))}</p>` : `<p class="notice amber">${esc(t("r_done_replug"))}</p>`;
  let id = "";
  if (job.cardid === "blank_ff" || job.cardid === "blank_00") id = `<p class="notice amber">${esc(t("r_blank_id"))}</p>`;
  else if (job.cardid && job.cardid !== "keys") id = `<p class="notice amber">${esc(t("r_unknown_id"))}</p>`;
  return `<div class="big-tick">${icon("check")}</div><h3 class="center">${esc(t("r_done"))}</h3>${sub}${chipInfo(job)}${id}
    <div class="row"><button class="btn" data-action="reveal-session">${esc(t("open_backup"))}</button>
    <button class="btn primary" data-action="restore-reset">${esc(t("restore_again"))}</button></div>${jobLogHtml(job)}`;
}

function restoreFailedHtml(job) {
  const changed = job.errorCode === "cardid_changed";
  return `<h3 class="fail-title">${esc(t("r_failed"))}</h3>${errorLines(job)}
    ${changed ? "" : `<p class="muted">${esc(t("r_failed_sub"))}</p>`}${chipInfo(job)}
    <div class="row">${job.session || changed ? `<button class="btn" data-action="reveal-backup">${esc(t("open_backup"))}</button>` : ""}
    ${changed ? "" : `<button class="btn primary" data-action="restore-retry">${esc(t("retry"))}</button>`}</div>${jobLogHtml(job)}`;
}

// The texts of a stage: "checking" shares the connecting texts, "cardid"
// the verifying ones; a backup prefers its own.
function stageKeys(stage, backup) {
  const s = stage === "checking" ? "connecting" : stage === "cardid" ? "verifying" : stage;
  const has = (k) => Object.hasOwn(I18N.zh, k);
  if (backup && has("b_" + s)) return ["b_" + s, "b_" + s + "_sub"];
  if (RESTORE_STAGES.includes(s) && has("r_" + s)) return ["r_" + s, "r_" + s + "_sub"];
  return ["r_preparing", "r_preparing_sub"];
}

function runningViewHtml(job, backup) {
  const stage = job.stage;
  const [head, subKey] = stageKeys(stage, backup);
  let sub;
  if (stage === "waiting") {
    const hint = job.hint;
    if (hint === "multiple") sub = `<p class="muted">${esc(t("r_multiple"))}</p>`;
    else if (hint === "code43") sub = `<p class="muted">${esc(t("r_code43", job.port || "COM"))}</p>`;
    else if (hint === "not_seen") sub = `<p class="notice error-text">${esc(t("r_not_seen"))}</p>`;
    else sub = `<p class="muted">${esc(t("r_replug"))}</p>`;
    const since = isZeroTime(job.startedAt) ? 0 : Math.max(0, Math.floor((Date.now() - new Date(job.startedAt).getTime()) / 1000));
    sub += `<p class="muted waited">${esc(t("r_waited", since, MAX_WAIT_SECONDS))}</p>`;
  } else {
    sub = Object.hasOwn(I18N.zh, subKey) ? `<p class="muted">${esc(t(subKey))}</p>` : "";
  }
  let bar;
  const measured = stage === "backup" || (!backup && ["downloading", "writing", "verifying"].includes(stage));
  if (stage === "waiting" || (backup && stage === "verifying")) bar = `<div class="progress moving"><i></i></div>`;
  else if (measured) bar = `<div class="progress"><i data-w="${Number(job.percent) || 0}"></i></div>`;
  else bar = `<div class="progress"><i data-w="${Math.max(0, RESTORE_STAGES.indexOf(stage)) * 10}"></i></div>`;
  const fixed = !backup && ["writing", "verifying", "cardid", "resetting"].includes(stage);
  const stop = fixed ? "" : `<div class="row"><button class="btn danger" data-action="restore-cancel"${job.cancelling ? " disabled" : ""}>${esc(t(job.cancelling ? "restore_stopping" : "restore_stop"))}</button></div>`;
  return `<p class="stage-head" data-stage="${esc(stage)}"><span class="spinner"></span> <b>${esc(t(head))}</b></p>${sub}${bar}
    ${job.port ? `<p class="muted">${esc(job.port)}</p>` : ""}${chipInfo(job)}
    <p class="notice">${esc(t(backup ? "b_warn" : "r_warn"))}</p>${jobLogHtml(job)}${stop}`;
}

function jobLogHtml(job) {
  if (!job.logs || !job.logs.length) return "";
  return `<details class="log"${S.restore.logOpen ? " open" : ""}><summary>${esc(t("log"))}</summary><pre>${esc(job.logs.join("\n"))}</pre></details>`;
}

// The log's open state survives redraws.
document.addEventListener("toggle", (ev) => {
  const el = ev.target;
  if (el instanceof HTMLDetailsElement && el.classList.contains("log") && el.closest("#job-body")) S.restore.logOpen = el.open;
}, true);

function optionsHtml(tool) {
  const sv = S.server;
  const r = sv.restore || {};
  const active = jobActive();
  const restore = tool !== "backup";
  const variant = restore ? `<label class="field"><span>${esc(t("r_fw"))}</span><select id="r-variant" class="input"${active ? " disabled" : ""}>
      ${VARIANTS.map(([v, key]) => `<option value="${v}"${S.restore.variant === v ? " selected" : ""}>${esc(t(key))}</option>`).join("")}</select></label>` : "";
  const dirField = sv.native ? "" : `<input id="backup-path" class="input" type="text" value="${esc(r.backupDir || "")}" placeholder="${esc(t("path_ph"))}" spellcheck="false">`;
  const full = restore ? `<label class="agree"><input type="checkbox" id="r-full"${S.restore.fullBackup ? " checked" : ""}${active ? " disabled" : ""}> <span>${esc(t("r_full"))}</span></label>` : "";
  return `<h3>${esc(t("r_options"))}</h3><p class="muted">${esc(t("r_safety"))}</p>
    <dl class="kv"><div><dt>${esc(t("r_backup_dir"))}</dt><dd class="path" id="backup-dir">${esc(r.backupDir || "—")}</dd></div>
    ${restore ? `<div><dt>${esc(t("r_fw_online"))}</dt><dd>${esc(r.firmware || "—")}</dd></div>` : ""}</dl>
    ${variant}${dirField}${full}
    <div class="row wrap"><button class="btn" data-action="choose-backup">${esc(t("change_dir"))}</button>
    ${sv.native ? `<button class="btn" data-action="reveal-backup">${esc(t("open_backup"))}</button>` : ""}
    <a class="btn" href="#/tools/backups">${esc(t("t_backups"))}</a></div>`;
}

document.addEventListener("change", (ev) => {
  const el = ev.target;
  if (el.id === "r-full") S.restore.fullBackup = el.checked;
  else if (el.id === "r-variant") S.restore.variant = el.value;
});

// Redraws the job body and options in place; an open log stays open and, when
// it was scrolled to the end, stays at the end.
function updateRestore() {
  if (route.page !== "tools") return;
  if (route.tool === "backups") {
    if (!T.backups && !T.backupsLoading && !T.backupsError) loadBackups();
    else redrawBackups();
    return;
  }
  if (route.tool !== "restore" && route.tool !== "backup") return;
  const body = document.getElementById("job-body");
  if (body) {
    const pre = body.querySelector("details.log pre");
    const atEnd = !pre || pre.scrollHeight - pre.scrollTop - pre.clientHeight <= 8;
    const top = pre ? pre.scrollTop : 0;
    if (setHtml(body, jobBodyHtml(route.tool))) {
      const npre = body.querySelector("details.log pre");
      if (npre) npre.scrollTop = atEnd ? npre.scrollHeight : top;
    }
  }
  const opts = document.getElementById("job-options");
  if (opts) setHtml(opts, optionsHtml(route.tool));
}

actions["restore-confirm"] = () => { S.restore.confirming = true; updateRestore(); };
actions["restore-unconfirm"] = () => { S.restore.confirming = false; updateRestore(); };

async function once(name, fn) {
  if (T.busy[name]) return;
  T.busy[name] = true;
  try { await fn(); } finally { T.busy[name] = false; }
}

function startRestore() {
  return once("job", async () => {
    S.restore.confirming = false;
    try {
      await api("restore/start", { fullBackup: S.restore.fullBackup, variant: S.restore.variant });
    } catch (e) {
      showError(e);
    }
    await poll(true);
  });
}

actions["restore-go"] = startRestore;
actions["restore-retry"] = async () => {
  await api("flash/reset", {}).catch(() => {});
  await startRestore();
};
const resetJob = () => once("job", async () => {
  try { await api("flash/reset", {}); } catch (e) { showError(e); }
  await poll(true);
});
actions["restore-reset"] = resetJob;
actions["backup-again"] = resetJob;
actions["restore-cancel"] = () => once("cancel", async () => {
  try { await api("restore/cancel", {}); } catch (e) { showError(e); }
  await poll();
});
actions["backup-go"] = () => once("job", async () => {
  await api("flash/reset", {}).catch(() => {});
  try { await api("firmware-backup/start", {}); } catch (e) { showError(e); }
  await poll(true);
});
actions["reveal-session"] = () => api("reveal", { target: "restore-session" }).catch(showError);

// The picker answers ok when it was cancelled, so "Saved" is shown only when
// the backup folder in the snapshot really changed.
actions["choose-backup"] = () => once("dir", async () => {
  const before = S.server.restore.backupDir;
  try {
    if (S.server.native) {
      await api("backup/choose", {});
    } else {
      const input = document.getElementById("backup-path");
      const dir = input ? input.value.trim() : "";
      if (!dir) return;
      await api("backup/set", { dir });
    }
    const snap = await api("state");
    if (snap.restore && snap.restore.backupDir !== before) toast(t("saved"));
  } catch (e) {
    showError(e);
  }
  await poll(true);
});

// ---------------------------------------------------------------- backup list

function macText(mac) {
  const hex = String(mac || "").replace(/[^0-9a-fA-F]/g, "");
  if (hex.length !== 12) return String(mac || "").toUpperCase();
  return hex.toUpperCase().match(/../g).join(":");
}

function kindText(kind) {
  const key = "backups_kind_" + kind;
  return Object.hasOwn(I18N.zh, key) ? t(key) : String(kind || "");
}

function backupsPageHtml() {
  return `<div class="tools-page"><a class="back" href="#/device">${esc(t("back_device"))}</a>
    <div class="page-head"><h2>${esc(t("backups_title"))}</h2><a class="btn" href="#/tools/backup">${esc(t("backups_new"))}</a></div>
    <p class="muted">${esc(t("backups_lead"))}</p><div id="backups-list">${backupsListHtml()}</div></div>`;
}

function backupsListHtml() {
  if (T.backupsError) return `<p class="error-text">${esc(T.backupsError)}</p>`;
  if (!T.backups) return `<div class="row"><span class="spinner"></span><span>${esc(t("loading"))}</span></div>`;
  if (!T.backups.length) return `<p class="muted">${esc(t("backups_empty"))}</p>`;
  const active = jobActive();
  return T.backups.map((b) => {
    const confirming = T.confirmDelete === b.path;
    const buttons = confirming
      ? `<p class="notice amber">${esc(t("b_delete_q"))}</p><div class="row"><button class="btn small" data-action="backup-delete-cancel">${esc(t("cancel"))}</button>
        <button class="btn small danger" data-action="backup-delete" data-path="${esc(b.path)}" data-confirmed="1">${esc(t("b_delete"))}</button></div>`
      : `<div class="row"><button class="btn small" data-action="backup-write" data-path="${esc(b.path)}"${active ? " disabled" : ""}>${esc(t("b_write"))}</button>
        ${S.server.native ? `<button class="btn small" data-action="backup-show" data-path="${esc(b.path)}">${esc(t("b_show"))}</button>` : ""}
        <button class="btn small" data-action="backup-delete" data-path="${esc(b.path)}">${esc(t("b_delete"))}</button></div>`;
    return `<div class="backup-row"><div class="backup-main"><b>${esc(fmtTime(b.time))}</b> <span class="chip">${esc(kindText(b.kind))}</span>
      <span class="mac">${esc(macText(b.mac))}</span> <span class="muted">${esc(fmtBytes(b.size))}</span>
      <span class="muted path">${esc(b.session)} / ${esc(b.name)}</span></div>${buttons}</div>`;
  }).join("");
}

function redrawBackups() {
  const el = document.getElementById("backups-list");
  if (el) setHtml(el, backupsListHtml());
}

async function loadBackups() {
  if (T.backupsLoading) return;
  T.backupsLoading = true;
  try {
    const list = await api("backups");
    T.backups = Array.isArray(list) ? list.filter((b) => b && typeof b.path === "string") : [];
    T.backupsError = "";
  } catch (e) {
    T.backups = null;
    T.backupsError = errText(e.code, e.message);
  }
  T.backupsLoading = false;
  redrawBackups();
}

function findBackup(path) {
  return (T.backups || []).find((b) => b.path === path);
}

actions["backup-delete-cancel"] = () => { T.confirmDelete = ""; redrawBackups(); };

// Deleting asks first; the toast shows only once the reloaded list no longer
// holds the file.
actions["backup-delete"] = (el) => {
  const path = el.dataset.path;
  if (el.dataset.confirmed !== "1") { T.confirmDelete = path; redrawBackups(); return; }
  return once("delete", async () => {
    try {
      await api("backups/delete", { path });
    } catch (e) {
      showError(e);
      return;
    } finally {
      T.confirmDelete = "";
    }
    T.backups = null;
    redrawBackups();
    await loadBackups();
    if (T.backups && !findBackup(path)) toast(t("b_deleted"));
  });
};

actions["backup-show"] = (el) => api("backups/reveal", { path: el.dataset.path }).catch(showError);

actions["backup-write"] = (el) => {
  const b = findBackup(el.dataset.path);
  if (!b) return;
  openFlashTarget("backup", b.path, `${kindText(b.kind)} · ${macText(b.mac)}`);
};

// ---------------------------------------------------------------- install targets

function openFlashTarget(mode, path, label) {
  const job = S.server.flash;
  if (job.active) { toast(t("err_busy"), true); return; }
  stopScan();
  S.flash = newFlashState();
  S.flash.mode = mode;
  S.flash.path = path;
  S.flash.label = label;
  S.flash.staleKey = job.kind + "|" + job.startedAt;
  openModal("flash");
  api("flash/reset", {}).catch(() => {});
  startScan();
  poll();
}

function flashTargetHead() {
  const f = S.flash;
  if (f.mode === "backup") return `<div class="target"><b>${esc(f.label)}</b><p class="muted">${esc(t("backups_lead"))}</p></div>`;
  const chooser = S.server.native
    ? `<button class="btn small" data-action="file-pick">${esc(t(f.path ? "file_change" : "file_choose"))}</button>`
    : `<input id="file-path" class="input" type="text" value="${esc(f.path)}" placeholder="${esc(t("file_path_ph"))}" spellcheck="false">`;
  return `<div class="target file-target"><b>${esc(f.label || t("file_none"))}</b> ${chooser}<p class="muted">${esc(t("file_hint"))}</p></div>`;
}

function startFlashTarget() {
  const f = S.flash;
  if (f.mode !== "file" || S.server.native) return true;
  const input = document.getElementById("file-path");
  const path = input ? input.value.trim() : f.path;
  if (!path) { toast(t("file_none"), true); return false; }
  f.path = path;
  f.label = path.split(/[\\/]/).filter(Boolean).pop() || path;
  return true;
}

// The typed path is kept so that redraws of the dialog do not lose it.
document.addEventListener("input", (ev) => {
  if (ev.target.id === "file-path" && S.modal === "flash") S.flash.path = ev.target.value;
});

{
  const start = actions["start-flash"];
  actions["start-flash"] = (el, ev) => {
    if (S.flash.mode !== "play" && !startFlashTarget()) return;
    return start(el, ev);
  };
}

actions["tool-local"] = () => openFlashTarget("file", "", "");

actions["file-pick"] = () => once("file", async () => {
  try {
    const r = await api("file/choose", {});
    const path = (r && r.path) || "";
    if (path && S.modal === "flash" && S.flash.mode === "file") {
      S.flash.path = path;
      S.flash.label = path.split(/[\\/]/).filter(Boolean).pop() || path;
      updateModal();
    }
  } catch (e) {
    showError(e);
  }
});

actions["tool-installer"] = () => {
  const slug = S.server.installer;
  const p = slug && S.bySlug.get(slug);
  if (!p) { toast(t("installer_missing"), true); return; }
  openFlash(slug);
};

// ---------------------------------------------------------------- batch download

// The first screen of the Plays page: the featured row, then the default
// list (all categories, newest first).
function batchSlugs() {
  if (!S.catalog) return [];
  const out = [];
  const seen = new Set();
  const add = (p) => {
    if (out.length >= 16 || !p || p.removed || !(p.ready || p.downloadable) || seen.has(p.slug)) return;
    seen.add(p.slug);
    out.push(p.slug);
  };
  featured().forEach(add);
  const newest = S.catalog.plays.slice().sort((a, b) => {
    const x = a.publishedAt || "", y = b.publishedAt || "";
    return x < y ? 1 : x > y ? -1 : (b.id || 0) - (a.id || 0);
  });
  newest.forEach(add);
  return out;
}

function batchInner() {
  const sv = S.server;
  const b = sv.batch || {};
  const slugs = batchSlugs();
  let html = `<h3>${esc(t("batch_title"))}</h3><p class="muted">${esc(slugs.length ? t("batch_lead", slugs.length) : t("batch_none"))}</p>`;
  if (b.running || b.total) {
    const cd = countdown(b.throttledUntil);
    const status = b.running ? (cd ? t("batch_wait", cd) : t("batch_running", b.done, b.total)) : t("batch_done", b.done, b.total, b.failed);
    html += `<div class="progress"><i data-w="${b.total ? (b.done / b.total) * 100 : 0}"></i></div><p class="batch-status">${esc(status)}</p>`;
  }
  html += b.running
    ? `<div class="row"><button class="btn danger" data-action="batch-stop">${esc(t("batch_stop"))}</button></div>`
    : `<div class="row"><button class="btn primary" data-action="batch-start"${slugs.length && !sv.sync.running ? "" : " disabled"}>${esc(t("batch_start"))}</button></div>`;
  return html;
}

function batchPanel() {
  return `<section class="panel" id="batch-panel">${batchInner()}</section>`;
}

function updateBatch() {
  const el = document.getElementById("batch-panel");
  if (el) setHtml(el, batchInner());
}

actions["batch-start"] = () => once("batch", async () => {
  const slugs = batchSlugs();
  if (!slugs.length) return;
  try { await api("batch/start", { slugs }); } catch (e) { showError(e); }
  await poll(true);
});
actions["batch-stop"] = () => once("batch", async () => {
  try { await api("batch/cancel", {}); } catch (e) { showError(e); }
  await poll();
});

// ---------------------------------------------------------------- hooks

hooks.batchPanel = batchPanel;
hooks.targetHead = flashTargetHead;
addHook("modalTitle", (kind) => {
  if (kind !== "flash") return undefined;
  return S.flash.mode === "backup" ? t("backup_write_title") : t("local_title");
});
addHook("portWatch", watchUsb);
addHook("jobDone", (job) => {
  rememberDevice(job);
  if (job.kind === "backup" || job.kind === "restore") T.backups = null;
});
addHook("updatePanels", () => {
  updateRestore();
  updateBatch();
  const box = document.getElementById("my-devices");
  if (box) setHtml(box, devicesHtml());
});
addHook("afterRender", (r) => {
  if (r.page === "tools" && r.tool === "backups" && !T.backups && !T.backupsLoading) {
    if (T.backupsRoute !== location.hash) T.backupsError = "";
    if (!T.backupsError) loadBackups();
  }
  T.backupsRoute = r.page === "tools" && r.tool === "backups" ? location.hash : "";
});
