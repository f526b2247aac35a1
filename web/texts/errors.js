// The failure texts, by the code the application sends with a failure
// ("err_" + code in the text table). The codes are a closed list: a test
// compares it with every code the application declares.
export const ERRORS = {
  network: { en: "Network error. Check your connection and retry.", zh: "网络连接失败，请检查网络后重试。" },
  disk_space: { en: "Not enough disk space.", zh: "磁盘空间不足。" },
  busy: { en: "Another task is running. Try again later.", zh: "有任务正在进行，请稍后再试。" },
  target: { en: "Cannot write to the selected folder.", zh: "无法写入所选目录。" },
  not_empty: { en: "The new folder is not empty. Choose an empty folder.", zh: "新目录不是空的，请选择一个空文件夹。" },
  path: { en: "Invalid folder.", zh: "目录无效。" },
  wrong_chip: { en: "Detected chip is not ESP32-C3 (not an Kestrel).", zh: "检测到的芯片不是 ESP32-C3，这不是 Kestrel。" },
  secure: { en: "Secure Boot or Flash Encryption is enabled; cannot install.", zh: "设备开启了安全启动或 Flash 加密，无法刷入。" },
  flash_size: { en: "Device flash is smaller than 8 MB.", zh: "设备 Flash 容量不足 8 MB。" },
  connect: {
    en: "Cannot connect. Replug the cable or hold BOOT while plugging in USB.",
    zh: "无法连接设备。请重新插拔数据线后重试；如仍失败，按住 BOOT 键再插入 USB。",
  },
  checksum: { en: "Firmware checksum mismatch. Update the library and retry.", zh: "固件校验失败，请重新更新玩法库。" },
  image: { en: "Invalid firmware file.", zh: "固件文件无效。" },
  image_chip: { en: "Firmware is not built for ESP32-C3.", zh: "该固件不是为 Kestrel (ESP32-C3) 构建的。" },
  worker: { en: "Flasher unavailable.", zh: "刷机组件不可用。" },
  other: { en: "Something went wrong.", zh: "发生错误。" },
  no_picker: { en: "Enter the folder path directly.", zh: "请直接输入文件夹路径。" },
  rate_limited: { en: "Firmware server busy. Try again shortly.", zh: "固件服务器繁忙，请稍后重试。" },
  no_firmware: { en: "No downloadable firmware for this app.", zh: "这个玩法没有可下载的固件。" },
  not_ready: { en: "Firmware not downloaded yet.", zh: "固件还没有下载。" },
  port_permission: {
    en: "No permission to open the serial port. On Linux, install the .deb package and replug, or add your user to the dialout group.",
    zh: "没有权限打开设备的串口。Linux 上请安装 .deb 安装包（会自动设置设备权限），然后重新插拔设备；也可以运行 sudo usermod -aG dialout $USER，注销后重新登录。",
  },
  no_device: {
    en: "Selected port disappeared. Reconnect Kestrel and refresh.",
    zh: "没有找到设备：所选的串口已经不在了。请插好设备，点\"刷新\"后重新选择。",
  },
  port_conflict: {
    en: "Stopped: multiple devices share this port. Resolve the conflict and refresh.",
    zh: "串口对应多个设备，已停止刷入。请排除端口冲突后刷新重试。",
  },
  not_found: {
    en: "No device found within 150s. Close other serial tools, hold BOOT while plugging in USB, and retry.",
    zh: "150 秒内没有找到设备。请关闭其他串口工具，按住 BOOT 键再插入 USB 后重试。",
  },
  firmware: { en: "Official firmware check failed. Retry or reinstall the app.", zh: "内置的出厂固件校验失败，请重新安装本程序。" },
  backup: { en: "Backup read failed. Replug and retry.", zh: "读取设备备份失败，请拔插设备后重试。" },
  write: { en: "Write or verify failed. Keep plugged in and retry.", zh: "写入或校验出厂固件失败。请不要拔线，直接再恢复一次。" },
  cardid_changed: {
    en: "Critical: identity area changed during restore. Stop using this device and contact Tavrin.",
    zh: "严重错误：设备身份区在恢复过程中发生了变化。请停止使用这台设备，并联系 Tavrin。",
  },
  backup_dir: { en: "Cannot write to backup folder.", zh: "无法写入备份目录。" },
  not_cancellable: {
    en: "Writing has started; waiting for write and verify to complete safely.",
    zh: "已开始写入，为避免设备损坏，会等写入和校验完成。",
  },
  cancelled: { en: "Stopped.", zh: "已停止。" },
  rk: {
    en: "The RK edition of Kestrel uses its own restore page on the community website.",
    zh: "RK版 Kestrel 需要专用恢复方式，请在玩法社区网站打开RK版恢复页面。",
  },
  wireless_app_big: {
    en: "This app exceeds 6.64 MB—too large for Wireless Installer. Install with USB-C.",
    zh: "这个玩法超过 6.64 MB，无线安装器装不下。请用 USB-C 安装。",
  },
  wireless_space: {
    en: "Not enough space for Wireless Installer. Install with USB-C.",
    zh: "空间不足，无法无线安装。请用 USB-C 安装。",
  },
  wireless_image: {
    en: "This app can't use Wireless Installer. Install with USB-C.",
    zh: "这个玩法不能使用无线安装器。请用 USB-C 安装。",
  },
  wrong_device: {
    en: "This backup belongs to another device. Connect the device it came from.",
    zh: "这个备份属于另一台设备。请连接备份来源的那台设备。",
  },
  no_library: { en: "Choose a library folder first.", zh: "请先选择玩法存储目录。" },
  "play not found": {
    en: "This play is not in the library. Update the library and retry.",
    zh: "玩法库中没有这个玩法，请更新玩法库后重试。",
  },
  "invalid play": { en: "Invalid play.", zh: "玩法无效。" },
  port: { en: "Choose a serial port first.", zh: "请先选择串口。" },
  request: { en: "The application could not handle this request.", zh: "应用无法处理这个请求。" },
  app_too_big: { en: "This app is too large for the device.", zh: "这个玩法太大，设备装不下。" },
  no_space: { en: "Not enough space on the device for this firmware.", zh: "设备空间不足，装不下这个固件。" },
};

// Codes answered only under "/api/ble/", where the Bluetooth bridge
// (ble-bridge.js) turns each into its own message ("ble_gatt" into its
// failed-operation text with the application's detail).
export const BRIDGE_CODES = ["ble_unavailable", "ble_not_found", "ble_connect", "ble_disconnected", "ble_gatt"];
