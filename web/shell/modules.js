// Every module with actions or field handlers, which the entry module
// registers in the action table.
import * as api from "./api.js";
import * as bluetooth from "./bluetooth.js";
import * as dialogs from "./dialogs.js";
import * as backup from "../views/backup.js";
import * as backups from "../views/backups.js";
import * as batch from "../views/batch.js";
import * as bleInstaller from "../views/ble-installer.js";
import * as blePanel from "../views/ble-panel.js";
import * as blufi from "../views/blufi.js";
import * as comments from "../views/comments.js";
import * as cropper from "../views/cropper.js";
import * as detail from "../views/detail.js";
import * as device from "../views/device.js";
import * as editor from "../views/editor.js";
import * as engagement from "../views/engagement.js";
import * as install from "../views/install.js";
import * as jobPage from "../views/job-page.js";
import * as meLists from "../views/me-lists.js";
import * as move from "../views/move.js";
import * as plays from "../views/plays.js";
import * as restore from "../views/restore.js";
import * as settings from "../views/settings.js";
import * as signin from "../views/signin.js";
import * as sync from "../views/sync.js";
import * as wifiPicker from "../views/wifi-picker.js";
import * as wireless from "../views/wireless.js";

export const MODULES = [
  api, dialogs, bluetooth, plays, detail, sync, move, install, settings, batch, device, jobPage, restore, backup, backups,
  signin, engagement, comments, meLists, blePanel, bleInstaller, wifiPicker, wireless, editor, cropper, blufi,
];
