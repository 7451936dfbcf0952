// TallyGlow-Zidez control panel.
// Plain script, no framework: it polls /api/status once a second while the page is
// visible, draws the light, the link, the settings, the AI tools and the activity, and
// sends the user's changes to the JSON API of the same origin.
'use strict';

(function () {

// ---------------------------------------------------------------------------
// Texts. Every word the user reads comes from this table.
// ---------------------------------------------------------------------------
const TEXTS = {
  zh: {
    pageTitle: 'TallyGlow-Zidez 控制台',
    skip: '跳到主要内容',
    title: '控制台',
    langButton: 'English',
    langButtonLabel: 'Switch to English',
    version: (v) => '版本 ' + v,
    pollErrorTitle: '服务未响应',
    pollErrorBody: '控制台暂时连不上本机服务，页面显示的是最后一次收到的数据。正在重试…',
    lampHeading: '灯光',
    statesHeading: '手动设置状态',
    connHeading: '连接',
    transportLegend: '连接方式',
    transportSerial: 'USB 数据线',
    transportBle: '蓝牙',
    bleUnavailable: '（这台电脑上不可用）',
    candidatesHeading: '找到多个设备，请选择你的灯',
    rescan: '重新扫描',
    unbind: '解除绑定',
    copy: '复制',
    copied: '已复制',
    settingsHeading: '亮度与声音',
    brightness: '亮度',
    buzzer: '蜂鸣器',
    volume: '音量',
    soundsHeading: '每个状态的提示音',
    soundsHint: '状态变化时灯会播放这里选的声音。',
    colState: '状态',
    colSound: '声音',
    colMode: '播放',
    colPreview: '试听',
    serviceHeading: '后台服务',
    start: '启动',
    stop: '停止',
    restart: '重启',
    autostart: '登录时自动启动',
    openLogs: '打开日志文件夹',
    toolsHeading: 'AI 工具',
    refresh: '刷新',
    toolsHint: '安装后，这个工具每次开始思考、忙碌、完成或等你确认时都会点亮灯。',
    activityHeading: '动态',
    footer: '本页面只和本机的 TallyGlow-Zidez 通信。',

    states: {
      IDLE: '空闲', THINKING: '思考中', AI: 'AI 写作中', BUSY: '忙碌', SUCCESS: '完成',
      WAIT_CONFIRM: '等你确认', CONFIRM: '请确认', WAITING: '等待中', WAIT: '稍候',
      ERROR: '出错', OFF: '关灯',
    },
    stateUnknown: '未知',
    motions: {
      steady: '常亮', breathe: '呼吸', breatheFast: '快速呼吸', breatheSlow: '慢呼吸',
      blink: '闪烁', blinkFast: '快速闪烁', off: '熄灭', unknown: '灯光状态未知',
    },
    level: (n) => '亮度 ' + n + '%',
    lampLabel: (state, motion, n) => '灯：' + state + '，' + motion + '，亮度 ' + n + '%',
    lampNotDriven: '服务未运行，看不到灯现在的状态',
    lampNotConnected: '灯未连接：这是连上后会显示的状态',
    setBy: (who, ago) => (/^[\u4e00-\u9fff]+$/.test(who) ? '由' + who + '设置，' : '由 ' + who + ' 设置，') + ago,
    noEvents: '还没有记录到状态变化',
    justNow: '刚刚',
    secondsAgo: (n) => n + ' 秒前',
    minutesAgo: (n) => n + ' 分钟前',
    hoursAgo: (n) => n + ' 小时前',
    daysAgo: (n) => n + ' 天前',
    stateSet: (s) => '已设置为「' + s + '」',

    sources: { control_panel: '控制台', tallyglow: 'TallyGlow' },
    sourcesInline: {},

    connServiceDown: '服务未运行，无法连接灯',
    connConnectedSerial: '已通过 USB 连接',
    connConnectedBle: '已通过蓝牙连接',
    connScanningSerial: '正在查找 USB 上的灯…',
    connScanningBle: '正在搜索附近的蓝牙灯…',
    connReconnecting: '连接断开了，正在重新连接…',
    connDisconnected: '没有连上灯',
    connSelection: '找到多个设备，等你选择',
    connUnknown: '连接状态未知',
    portLine: (name, desc) => '端口 ' + name + (desc ? '（' + desc + '）' : ''),
    bleLine: (name, addr) => '设备 ' + name + (addr ? '（' + addr + '）' : ''),
    lastPort: (name) => '上次使用：' + name,
    hintSerial: '用 USB 数据线把灯接到电脑上，插好后会自动连接。',
    hintBle: '给灯通电并放在电脑附近，找到后会自动连接。',
    advicePermission: '你的账户没有打开串口的权限。在终端运行下面这条命令，然后注销并重新登录（或重启电脑），再点“重新扫描”。',
    adviceStalled: '灯没有响应了。把 USB 线拔下来再插回去，它会自动重新连接。',
    adviceBusy: '串口打不开：可能被别的程序占用（例如串口监视器），或者灯刚被拔掉。关掉占用它的程序后点“重新扫描”。',
    adviceLost: '和灯的连接断了。检查数据线是否插好；重新插上后会自动连接。',
    adviceSeveral: '电脑上有多个可能是灯的设备。请在下面选出你的灯，以后会自动连接它。',
    adviceBleMissing: '这台电脑上的蓝牙用不了。请改用 USB 数据线连接。',
    adviceBleNotFound: '附近没有找到灯。确认灯已通电、离电脑不远，它会继续搜索。',
    adviceBleFailed: '蓝牙连接失败。把灯靠近电脑，或改用 USB 数据线。',
    adviceGeneric: '灯的连接出了点问题。可以先试试“重新扫描”。',
    rawError: (e) => '详细信息：' + e,
    candidatePick: '就是这个',
    candidateSignal: (r) => '信号 ' + r + ' dBm',
    picked: (n) => '已选择 ' + n + '，正在连接…',
    rescanned: '正在重新扫描…',
    unbound: '已解除绑定，正在重新查找灯…',
    transportSaved: (m) => '已切换到' + m + '，正在查找灯…',
    transportSavedDown: (m) => '已保存为' + m + '，服务启动后生效。',

    brightnessSaved: (n) => '亮度已设为 ' + n + '%',
    buzzerOn: '蜂鸣器已打开',
    buzzerOff: '蜂鸣器已关闭',
    volumeSaved: (n) => '音量已设为 ' + n + '%',
    soundSaved: '提示音已保存',
    soundFor: (s) => s + '的声音',
    modeFor: (s) => s + '的播放方式',
    previewFor: (s) => '在灯上试听' + s + '的声音',
    previewSent: '已发给灯试听',
    modes: { once: '一次', loop: '循环' },
    soundNames: {
      OFF: '无声', UP: '上扬', DOWN: '下降', DONE: '完成', OK: '好的', POP: '气泡',
      SOFT: '轻柔', CHIME: '风铃', ALERT: '警报', CLASSIC: '经典',
    },
    melody: '旋律',

    serviceRunning: '正在运行',
    serviceStopped: '已停止',
    serviceUnknown: '状态未知',
    serviceStarted: '服务已启动',
    serviceStoppedMsg: '服务已停止',
    serviceRestarted: '服务已重启',
    serviceStopFailed: '没能停止服务',
    serviceRestartFailed: '没能重启服务',
    autostartOn: '已开启：登录后会自动启动服务',
    autostartOff: '已关闭开机自启动',
    autostartFailed: '没能更改自启动设置',
    logsOpened: '已在文件管理器中打开日志文件夹',
    logsFailed: (p) => '没能打开文件管理器。日志在：' + p,
    factTask: '任务名',
    factLog: '服务日志',
    factInstall: '安装位置',

    toolFound: '已找到配置文件',
    toolNotFound: '没找到配置文件',
    toolHooked: '已装灯光 Hook',
    toolNotHooked: '未装灯光 Hook',
    install: '安装',
    reinstall: '重新安装',
    uninstall: '卸载',
    installLabel: (n) => '把灯光 Hook 装进 ' + n,
    uninstallLabel: (n) => '从 ' + n + ' 卸载灯光 Hook',
    backup: (p) => '原文件已备份到 ' + p,
    toolsLoadFailed: '读不到 AI 工具列表',
    toolsNone: '没有可显示的 AI 工具',

    activityEmpty: '还没有动态。AI 工具或这里的按钮改变灯光后会显示在这里。',
    activityRow: (who, state, time) => who + ' 把灯设为 ' + state + '，' + time,

    updateHeading: '软件更新',
    updateCheck: '检查更新',
    updateInstall: '安装更新',
    updateCurrent: (v) => '当前版本 ' + v + '。',
    updateAvailable: (latest, current) => '有新版本 ' + latest + '（当前 ' + current + '）。',
    updateLatest: (v) => '已是最新版本（' + v + '）。',
    updateNotConfigured: '这个版本没有设置更新服务器，无法在线更新。',
    updateChecking: '正在检查更新…',
    updateDownloading: (got, total) => '正在下载 ' + got + (total ? ' / ' + total : ''),
    updateVerifying: '正在校验下载的文件…',
    updateInstalling: '正在安装，程序即将重启…',
    updateFailed: '更新没有完成，当前版本照常运行。',
    updateRestarting: (v) => '已下载并校验 ' + v + '，程序正在重启，稍后本页会自动刷新。',
    updateBack: '新版本已启动，正在刷新页面…',
    updateSlow: '程序还没有重新启动。更新日志在临时目录的 TallyGlowZidezUpdate 文件夹里。',

    errNoAnswer: '控制台没有响应，请确认 TallyGlow-Zidez 还在运行。',
    errTimeout: '等了太久没有回应，请稍后再试。',
    errServiceDown: '后台服务没有运行，也没能启动它。请在“后台服务”里点“启动”。',
    errRejected: '灯光服务拒绝了这个值。',
    errServiceHttp: (e) => '灯光服务出错了（' + e + '）。',
    errPlain: (e) => '出错了：' + e,
    errStatus: (n) => '出错了（HTTP ' + n + '）。',
  },

  en: {
    pageTitle: 'TallyGlow-Zidez control panel',
    skip: 'Skip to main content',
    title: 'control panel',
    langButton: '中文',
    langButtonLabel: '切换到中文',
    version: (v) => 'version ' + v,
    pollErrorTitle: 'service not answering',
    pollErrorBody: 'The panel cannot reach the service on this computer right now; what you see is the last data it received. Retrying…',
    lampHeading: 'Light',
    statesHeading: 'Set a state by hand',
    connHeading: 'Connection',
    transportLegend: 'Connect over',
    transportSerial: 'USB cable',
    transportBle: 'Bluetooth',
    bleUnavailable: '(not available here)',
    candidatesHeading: 'Several devices found: pick your light',
    rescan: 'Rescan',
    unbind: 'Forget device',
    copy: 'Copy',
    copied: 'Copied',
    settingsHeading: 'Brightness and sound',
    brightness: 'Brightness',
    buzzer: 'Buzzer',
    volume: 'Volume',
    soundsHeading: 'Sound for each state',
    soundsHint: 'The light plays the sound chosen here when it changes to that state.',
    colState: 'State',
    colSound: 'Sound',
    colMode: 'Play',
    colPreview: 'Preview',
    serviceHeading: 'Background service',
    start: 'Start',
    stop: 'Stop',
    restart: 'Restart',
    autostart: 'Start when I log in',
    openLogs: 'Open log folder',
    toolsHeading: 'AI tools',
    refresh: 'Refresh',
    toolsHint: 'Once installed, the tool lights the lamp whenever it starts thinking, gets busy, finishes or waits for you.',
    activityHeading: 'Activity',
    footer: 'This page talks only to TallyGlow-Zidez on this computer.',

    states: {
      IDLE: 'Idle', THINKING: 'Thinking', AI: 'AI writing', BUSY: 'Busy', SUCCESS: 'Done',
      WAIT_CONFIRM: 'Needs your OK', CONFIRM: 'Confirm', WAITING: 'Waiting', WAIT: 'Hold on',
      ERROR: 'Error', OFF: 'Off',
    },
    stateUnknown: 'Unknown',
    motions: {
      steady: 'steady', breathe: 'breathing', breatheFast: 'fast breathing', breatheSlow: 'slow breathing',
      blink: 'blinking', blinkFast: 'fast blinking', off: 'dark', unknown: 'light state unknown',
    },
    level: (n) => 'brightness ' + n + '%',
    lampLabel: (state, motion, n) => 'Light: ' + state + ', ' + motion + ', brightness ' + n + '%',
    lampNotDriven: 'The service is not running, so the light\'s state is unknown',
    lampNotConnected: 'Light not connected: this is what it will show once it is',
    setBy: (who, ago) => 'set by ' + who + ', ' + ago,
    noEvents: 'No state changes recorded yet',
    justNow: 'just now',
    secondsAgo: (n) => n + ' s ago',
    minutesAgo: (n) => n + ' min ago',
    hoursAgo: (n) => n + ' h ago',
    daysAgo: (n) => n + ' d ago',
    stateSet: (s) => 'Set to “' + s + '”',

    sources: { control_panel: 'Control panel', tallyglow: 'TallyGlow' },
    sourcesInline: { control_panel: 'the control panel' },

    connServiceDown: 'The service is not running, so the light is not connected',
    connConnectedSerial: 'Connected over USB',
    connConnectedBle: 'Connected over Bluetooth',
    connScanningSerial: 'Looking for the light on USB…',
    connScanningBle: 'Searching for the light over Bluetooth…',
    connReconnecting: 'Connection lost, reconnecting…',
    connDisconnected: 'Light not connected',
    connSelection: 'Several devices found, waiting for your pick',
    connUnknown: 'Connection unknown',
    portLine: (name, desc) => 'Port ' + name + (desc ? ' (' + desc + ')' : ''),
    bleLine: (name, addr) => 'Device ' + name + (addr ? ' (' + addr + ')' : ''),
    lastPort: (name) => 'Last used: ' + name,
    hintSerial: 'Plug the light into this computer with a USB data cable; it connects by itself.',
    hintBle: 'Power the light and keep it near this computer; it connects by itself once found.',
    advicePermission: 'Your account may not open serial ports. Run this command in a terminal, then log out and back in (or restart), and press Rescan.',
    adviceStalled: 'The light stopped answering. Unplug it and plug it back in; it reconnects by itself.',
    adviceBusy: 'The serial port cannot be opened: another program (a serial monitor, say) may be using it, or the light was just unplugged. Close that program and press Rescan.',
    adviceLost: 'The link to the light was lost. Check the cable; it reconnects by itself once plugged in.',
    adviceSeveral: 'More than one device could be the light. Pick yours below; it will be used automatically from now on.',
    adviceBleMissing: 'Bluetooth is not available on this computer. Connect over USB instead.',
    adviceBleNotFound: 'No light found nearby. Make sure it is powered and close; the search goes on.',
    adviceBleFailed: 'The Bluetooth connection failed. Bring the light closer, or use a USB cable.',
    adviceGeneric: 'Something went wrong with the link to the light. Try Rescan first.',
    rawError: (e) => 'Details: ' + e,
    candidatePick: 'Use this one',
    candidateSignal: (r) => 'signal ' + r + ' dBm',
    picked: (n) => n + ' chosen, connecting…',
    rescanned: 'Rescanning…',
    unbound: 'Device forgotten, looking for the light again…',
    transportSaved: (m) => 'Switched to ' + m + ', looking for the light…',
    transportSavedDown: (m) => 'Saved ' + m + '; used when the service starts.',

    brightnessSaved: (n) => 'Brightness set to ' + n + '%',
    buzzerOn: 'Buzzer on',
    buzzerOff: 'Buzzer off',
    volumeSaved: (n) => 'Volume set to ' + n + '%',
    soundSaved: 'Sounds saved',
    soundFor: (s) => 'Sound for ' + s,
    modeFor: (s) => 'How often to play the sound for ' + s,
    previewFor: (s) => 'Play the sound for ' + s + ' on the light',
    previewSent: 'Sent to the light',
    modes: { once: 'once', loop: 'loop' },
    soundNames: {
      OFF: 'Silent', UP: 'Rising', DOWN: 'Falling', DONE: 'Done', OK: 'OK', POP: 'Pop',
      SOFT: 'Soft', CHIME: 'Chime', ALERT: 'Alert', CLASSIC: 'Classic',
    },
    melody: 'Melody',

    serviceRunning: 'Running',
    serviceStopped: 'Stopped',
    serviceUnknown: 'Unknown',
    serviceStarted: 'Service started',
    serviceStoppedMsg: 'Service stopped',
    serviceRestarted: 'Service restarted',
    serviceStopFailed: 'Could not stop the service',
    serviceRestartFailed: 'Could not restart the service',
    autostartOn: 'On: the service starts when you log in',
    autostartOff: 'Start at login turned off',
    autostartFailed: 'Could not change the start-at-login setting',
    logsOpened: 'Log folder opened in the file manager',
    logsFailed: (p) => 'Could not open the file manager. The logs are in: ' + p,
    factTask: 'Task',
    factLog: 'Service log',
    factInstall: 'Installed in',

    toolFound: 'Config file found',
    toolNotFound: 'No config file',
    toolHooked: 'Light hooks installed',
    toolNotHooked: 'No light hooks',
    install: 'Install',
    reinstall: 'Reinstall',
    uninstall: 'Uninstall',
    installLabel: (n) => 'Install the light hooks into ' + n,
    uninstallLabel: (n) => 'Remove the light hooks from ' + n,
    backup: (p) => 'The old file was backed up to ' + p,
    toolsLoadFailed: 'Could not read the list of AI tools',
    toolsNone: 'No AI tools to show',

    activityEmpty: 'Nothing yet. Changes made by AI tools or by the buttons here show up here.',
    activityRow: (who, state, time) => who + ' set the light to ' + state + ', ' + time,

    updateHeading: 'Software update',
    updateCheck: 'Check for updates',
    updateInstall: 'Install update',
    updateCurrent: (v) => 'Current version ' + v + '.',
    updateAvailable: (latest, current) => 'Version ' + latest + ' is available (you have ' + current + ').',
    updateLatest: (v) => 'You have the latest version (' + v + ').',
    updateNotConfigured: 'This build has no update server set, so it cannot update itself online.',
    updateChecking: 'Checking for updates…',
    updateDownloading: (got, total) => 'Downloading ' + got + (total ? ' of ' + total : ''),
    updateVerifying: 'Verifying the download…',
    updateInstalling: 'Installing; the program restarts in a moment…',
    updateFailed: 'The update did not finish; this version keeps running.',
    updateRestarting: (v) => v + ' is downloaded and verified. The program is restarting; this page reloads by itself.',
    updateBack: 'The new version is running; reloading the page…',
    updateSlow: 'The program has not come back yet. The update log is in the TallyGlowZidezUpdate folder of the temporary directory.',

    errNoAnswer: 'The control panel did not answer. Is TallyGlow-Zidez still running?',
    errTimeout: 'No answer in time. Please try again.',
    errServiceDown: 'The background service is not running and could not be started. Press Start under Background service.',
    errRejected: 'The light service refused this value.',
    errServiceHttp: (e) => 'The light service reported an error (' + e + ').',
    errPlain: (e) => 'Something went wrong: ' + e,
    errStatus: (n) => 'Something went wrong (HTTP ' + n + ').',
  },
};

// Server texts that have an English wording of ours, by tool id.
const NOTICES_EN = {
  codex: 'If you use the ChatGPT app, open Settings → Hooks and trust each newly installed hook.',
  codebuddy: 'Restart CodeBuddy or open a new session so that it picks up the hooks.',
  workbuddy: 'The hooks are in ~/.workbuddy/settings.json, the file WorkBuddy reads. Quit WorkBuddy completely and open it again, or start a new session.',
  zcode: 'Quit the ZCode app completely and open it again, or start a new session, so that it picks up the hooks.',
};

// ---------------------------------------------------------------------------
// Fixed vocabulary of the light.
// ---------------------------------------------------------------------------
const STATES = ['IDLE', 'THINKING', 'AI', 'BUSY', 'SUCCESS', 'WAIT_CONFIRM', 'CONFIRM', 'WAITING', 'WAIT', 'ERROR', 'OFF'];

const MOTION = {
  IDLE: 'steady', THINKING: 'breathe', AI: 'breatheFast', BUSY: 'steady', SUCCESS: 'steady',
  WAIT_CONFIRM: 'blink', CONFIRM: 'blink', WAITING: 'breatheSlow', WAIT: 'breatheSlow',
  ERROR: 'blinkFast', OFF: 'off',
};

const SOUND_NAMES = [
  'OFF', 'UP', 'DOWN', 'DONE', 'OK', 'POP', 'SOFT', 'CHIME', 'ALERT', 'CLASSIC',
  'MELODY_ARCADE', 'MELODY_ARCADE2', 'MELODY_BONUS', 'MELODY_CALM', 'MELODY_CHIPTUNE', 'MELODY_COIN',
  'MELODY_FANFARE', 'MELODY_FRERE', 'MELODY_FUR_ELISE', 'MELODY_GAMEOVER', 'MELODY_HAPPY', 'MELODY_JUMP',
  'MELODY_LEVELUP', 'MELODY_MINUET', 'MELODY_ODE', 'MELODY_PUZZLE', 'MELODY_READY', 'MELODY_RISE',
  'MELODY_SCALE', 'MELODY_STAGE', 'MELODY_TURKISH', 'MELODY_TWINKLE',
];
const SOUND_MODES = ['once', 'loop'];

const ICONS = '/assets/icons/';
// Display names and icons of the tools that may set the light.
const SOURCES = {
  claude_code: { name: 'Claude Code', icon: 'claude-code.svg' },
  codex: { name: 'Codex（ChatGPT）', icon: 'codex.svg' },
  cursor: { name: 'Cursor', icon: 'cursor.ico' },
  qoder: { name: 'Qoder', icon: 'qoder.svg' },
  codebuddy: { name: 'CodeBuddy', icon: 'codebuddy.svg' },
  workbuddy: { name: 'WorkBuddy', icon: 'workbuddy.svg' },
  gemini_antigravity: { name: 'Antigravity / Gemini', icon: 'gemini.svg' },
  github_copilot: { name: 'GitHub Copilot', icon: 'copilot.svg' },
  trae: { name: 'Trae', icon: 'trae.svg' },
  opencode: { name: 'opencode', icon: 'opencode.svg' },
  zcode: { name: 'ZCode', icon: 'zcode.png' },
  hermes: { name: 'Hermes Agent', icon: 'hermes.svg' },
  control_panel: { name: null, icon: 'tallyglow.svg' },
  tallyglow: { name: null, icon: 'tallyglow.svg' },
};

const LANG_KEY = 'tallyglow.lang';
const POLL_MS = 1000;
const POLL_TIMEOUT_MS = 8000;
// A POST may have to start the service first, which can take up to 30 s.
const POST_TIMEOUT_MS = 45000;
const DEVICES_MS = 3000;
const HOLD_MS = 1500;

// ---------------------------------------------------------------------------
// Page state.
// ---------------------------------------------------------------------------
const S = {
  lang: 'zh',
  status: null,
  optimisticState: null,   // {state, until}: a state just set, shown before the next poll confirms it
  tools: null,
  toolMessages: {},        // tool id -> {kind, text, notice, backup}
  candidates: [],
  candidatesKey: '',
  hold: {},                // control key -> time until which polls do not overwrite it
  pending: {},             // control key -> true while its request runs
  pollTimer: null,
  polling: false,
  lastLogs: null,
  lastEvent: null,
  devicesTimer: null,
  devicesBusy: false,
  wasSelectionRequired: false,
  lastTransport: null,
  queuedBrightness: false,
  queuedVolume: false,
  update: {
    check: null,           // the last update check record
    progress: null,        // the last progress record of the control panel
    installing: false,     // this page's install request is running
    restarting: null,      // the version being installed once the program restarts for it
    timer: null,
  },
};

const $ = (id) => document.getElementById(id);
const T = () => TEXTS[S.lang];

function t(key, ...args) {
  const v = T()[key];
  return typeof v === 'function' ? v(...args) : v;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    node.append(c);
  }
  return node;
}

function stateName(s) {
  return T().states[s] || s || t('stateUnknown');
}

function sourceName(id) {
  const meta = SOURCES[id];
  if (!meta) return id;
  return meta.name || T().sources[id] || id;
}

function soundLabel(name) {
  const dict = T().soundNames;
  if (dict[name]) return dict[name];
  if (name.startsWith('MELODY_')) {
    const words = name.slice(7).toLowerCase().split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1));
    return t('melody') + ' · ' + words.join(' ');
  }
  return name;
}

function held(key) {
  return S.pending[key] || (S.hold[key] && S.hold[key] > Date.now());
}

// Keeps polls from overwriting a control the user just changed; 0 releases it.
function holdFor(key, ms) {
  S.hold[key] = Date.now() + (ms === undefined ? HOLD_MS : ms);
}

// ---------------------------------------------------------------------------
// Talking to the server.
// ---------------------------------------------------------------------------
async function api(method, path, body, timeoutMs) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs || POST_TIMEOUT_MS);
  const init = { method, signal: ctrl.signal, cache: 'no-store', credentials: 'same-origin' };
  if (body !== undefined && body !== null) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  try {
    const res = await fetch(path, init);
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    const ok = res.ok && !!data && data.ok !== false;
    return { ok, status: res.status, data };
  } catch (e) {
    return { ok: false, status: 0, data: null, timeout: e && e.name === 'AbortError' };
  } finally {
    clearTimeout(timer);
  }
}

function describeError(r) {
  if (r.timeout) return t('errTimeout');
  if (r.status === 0) return t('errNoAnswer');
  const err = r.data && typeof r.data.error === 'string' ? r.data.error.trim() : '';
  if (err === 'service not running') return t('errServiceDown');
  if (/^HTTP Error 400\b/.test(err)) return t('errRejected');
  if (/^HTTP Error \d+/.test(err)) return t('errServiceHttp', err);
  if (err) return t('errPlain', err);
  return t('errStatus', r.status);
}

function showMsg(node, kind, text) {
  if (!node) return;
  node.textContent = text || '';
  node.dataset.kind = text ? kind : '';
  if (node._timer) clearTimeout(node._timer);
  // Good news fades after a while; errors stay until the next action.
  if (text && kind === 'ok') node._timer = setTimeout(() => { node.textContent = ''; node.dataset.kind = ''; }, 6000);
}

function setBusy(node, busy) {
  if (!node) return;
  if (busy) {
    node.setAttribute('aria-busy', 'true');
    node.classList.add('is-busy');
    if (node.tagName === 'BUTTON') node.setAttribute('aria-disabled', 'true');
  } else {
    node.removeAttribute('aria-busy');
    node.classList.remove('is-busy');
    if (node.tagName === 'BUTTON') node.removeAttribute('aria-disabled');
  }
}

function isBusy(node) {
  return node && node.getAttribute('aria-busy') === 'true';
}

// Runs one POST for a control: busy state while it runs, message beside it after.
async function act(opts) {
  const { node, msg, path, body, key } = opts;
  if (isBusy(node)) return null;
  setBusy(node, true);
  if (key) S.pending[key] = true;
  showMsg(msg, '', '');
  const r = await api('POST', path, body);
  if (key) { delete S.pending[key]; holdFor(key); }
  setBusy(node, false);
  if (r.ok) {
    if (opts.ok) opts.ok(r.data);
  } else {
    if (opts.fail) opts.fail(r);
    if (!r.handled) showMsg(msg, 'error', describeError(r));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Live status.
// ---------------------------------------------------------------------------
function schedulePoll(ms) {
  if (S.pollTimer) clearTimeout(S.pollTimer);
  S.pollTimer = null;
  if (document.visibilityState !== 'visible') return;
  S.pollTimer = setTimeout(poll, ms);
}

async function poll() {
  S.pollTimer = null;
  if (S.polling || document.visibilityState !== 'visible') return;
  S.polling = true;
  const r = await api('GET', '/api/status', null, POLL_TIMEOUT_MS);
  S.polling = false;
  if (r.ok && r.data) {
    S.status = r.data;
    $('poll-error').hidden = true;
    renderStatus();
  } else {
    $('poll-error').hidden = false;
  }
  renderLastEvent();
  schedulePoll(POLL_MS);
}

function pollSoon() {
  if (!S.polling) schedulePoll(50);
}

function service() {
  return (S.status && S.status.service) || {};
}

function health() {
  return service().service_health || {};
}

function running() {
  return service().service_running === true;
}

function renderStatus() {
  const st = S.status;
  if (!st) return;
  $('app-version').textContent = st.app_version ? t('version', st.app_version) : '';
  renderLamp();
  renderConnection();
  renderSettings();
  renderSounds();
  renderService();
  renderActivity();
  renderUpdate();
  maybeRefreshDevices();
}

// ---------------------------------------------------------------------------
// The lamp.
// ---------------------------------------------------------------------------
function currentState() {
  const o = S.optimisticState;
  if (o && o.until > Date.now()) return o.state;
  const h = health();
  if (!running()) return '';
  return h.current_state || h.desired_state || '';
}

function currentBrightness() {
  if (held('brightness')) return Number($('brightness-slider').value);
  const b = Number(health().brightness_percent);
  return Number.isFinite(b) ? Math.max(0, Math.min(100, Math.round(b))) : 100;
}

function renderLamp() {
  const lamp = $('lamp');
  const state = currentState();
  const level = currentBrightness();
  lamp.dataset.state = state;
  lamp.dataset.brightness = String(level);
  lamp.dataset.connected = running() && health().connected === true ? 'true' : 'false';
  // Dimmer at lower brightness; the light is still visible at 1%.
  const visible = level === 0 ? 0.08 : 0.3 + 0.7 * (level / 100);
  lamp.style.setProperty('--level', visible.toFixed(3));

  const motionKey = state ? MOTION[state] || 'steady' : 'unknown';
  const motion = T().motions[motionKey];
  $('state-name').textContent = stateName(state);
  // The tab title carries the state too, for a panel kept in a background tab.
  document.title = (state ? stateName(state) + ' · ' : '') + t('pageTitle');
  $('lamp-motion').textContent = motion;
  $('lamp-level').textContent = t('level', level);
  lamp.setAttribute('aria-label', t('lampLabel', stateName(state), motion, level));

  let note = '';
  if (S.status && !running()) note = t('lampNotDriven');
  else if (S.status && health().connected !== true) note = t('lampNotConnected');
  lamp.title = note;
  $('lamp-note').textContent = note;
  $('lamp-note').hidden = !note;

  for (const s of STATES) {
    const b = $('state-button-' + s);
    if (b) b.setAttribute('aria-pressed', s === state ? 'true' : 'false');
  }
}

// Rows look like "[AI:codex] 2025-03-01 10:00:00,123 触发状态：BUSY".
const ROW_RE = /^\[AI:([^\]]*)\]\s+(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:[,.](\d{1,3}))?\s*触发状态[：:]\s*(.*)$/;

function parseRow(row) {
  const m = ROW_RE.exec(row.trim());
  if (!m) return null;
  const when = new Date(+m[2], +m[3] - 1, +m[4], +m[5], +m[6], +m[7], m[8] ? +m[8].padEnd(3, '0') : 0);
  return { source: m[1].trim(), when, stamp: m[2] + '-' + m[3] + '-' + m[4] + ' ' + m[5] + ':' + m[6] + ':' + m[7], state: m[9].trim() };
}

function parseLogs(text) {
  if (typeof text !== 'string' || !text) return [];
  const rows = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    const p = parseRow(line);
    rows.push(p || { raw: line.trim() });
  }
  return rows;
}

function ago(date) {
  const s = Math.floor((Date.now() - date.getTime()) / 1000);
  if (s < 3) return t('justNow');
  if (s < 60) return t('secondsAgo', s);
  if (s < 3600) return t('minutesAgo', Math.floor(s / 60));
  if (s < 86400) return t('hoursAgo', Math.floor(s / 3600));
  return t('daysAgo', Math.floor(s / 86400));
}

function renderLastEvent() {
  const node = $('last-event');
  const ev = S.lastEvent;
  const who = ev ? T().sourcesInline[ev.source] || sourceName(ev.source) : '';
  node.textContent = ev ? t('setBy', who, ago(ev.when)) : (S.status ? t('noEvents') : '');
  if (ev) node.title = ev.stamp;
}

// ---------------------------------------------------------------------------
// Connection.
// ---------------------------------------------------------------------------
function transportMode() {
  const m = health().transport_mode;
  if (m === 'ble' || m === 'serial') {
    S.lastTransport = m;
    return m;
  }
  return S.lastTransport || 'serial';
}

function adviceFor(error) {
  const e = String(error || '').trim();
  if (!e) return null;
  const low = e.toLowerCase();
  if (/permission denied|operation not permitted|errno 13|权限|dialout/.test(low)) {
    return { text: t('advicePermission'), command: 'sudo usermod -aG dialout $USER' };
  }
  if (/write time-?out|写入超时/.test(low)) return { text: t('adviceStalled') };
  if (/多个.*设备|several|multiple/.test(low)) return { text: t('adviceSeveral') };
  if (/蓝牙运行库不可用|蓝牙后台组件|no ble client|bluetooth.*(unavailable|not available)|ble.*(unsupported|not supported|not available)/.test(low)) return { text: t('adviceBleMissing') };
  if (/未发现.*蓝牙|no matching ble/.test(low)) return { text: t('adviceBleNotFound') };
  if (/蓝牙连接失败/.test(low)) return { text: t('adviceBleFailed') };
  if (/serial port unavailable|could not open|busy|resource/.test(low)) return { text: t('adviceBusy') };
  if (/connection lost|worker exception|disconnected|unplug/.test(low)) return { text: t('adviceLost') };
  return { text: t('adviceGeneric') };
}

function renderConnection() {
  const h = health();
  const up = running();
  const mode = transportMode();
  const connected = up && h.connected === true;
  const node = $('connection-status');
  node.dataset.connected = connected ? 'true' : 'false';
  node.dataset.transport = mode;

  let text;
  let tone;
  const status = h.device_status;
  if (!S.status) { text = t('connUnknown'); tone = 'idle'; }
  else if (!up) { text = t('connServiceDown'); tone = 'off'; }
  else if (connected) { text = mode === 'ble' ? t('connConnectedBle') : t('connConnectedSerial'); tone = 'ok'; }
  else if (status === 'selection_required') { text = t('connSelection'); tone = 'warn'; }
  else if (status === 'reconnecting') { text = t('connReconnecting'); tone = 'warn'; }
  else if (status === 'scanning') { text = mode === 'ble' ? t('connScanningBle') : t('connScanningSerial'); tone = 'busy'; }
  else { text = t('connDisconnected'); tone = 'off'; }
  node.textContent = text;
  $('conn-dot').dataset.tone = tone;

  let detail = '';
  if (connected) {
    if (mode === 'ble') detail = t('bleLine', h.ble_device_name || h.port_name || '', h.ble_device_address || '');
    else detail = t('portLine', h.port_name || '', h.port_description && h.port_description !== h.port_name ? h.port_description : '');
  } else if (up && mode === 'ble' && (h.ble_device_name || h.ble_device_address)) {
    detail = t('lastPort', h.ble_device_name || h.ble_device_address);
  }
  $('conn-detail').textContent = detail;

  const err = up ? h.last_error : '';
  const advice = adviceFor(err);
  const box = $('connection-advice');
  box.hidden = !advice;
  if (advice) {
    $('advice-text').textContent = advice.text;
    $('advice-command-row').hidden = !advice.command;
    $('advice-command').textContent = advice.command || '';
    $('advice-raw').textContent = t('rawError', err);
  }

  const hint = $('conn-hint');
  const showHint = up && !connected && !advice && status !== 'selection_required';
  hint.hidden = !showHint;
  hint.textContent = showHint ? (mode === 'ble' ? t('hintBle') : t('hintSerial')) : '';

  const bleOff = up && h.ble_supported === false;
  $('ble-note').hidden = !bleOff;
  $('ble-note').textContent = bleOff ? t('bleUnavailable') : '';
  if (!held('transport')) {
    $('transport-serial').checked = mode === 'serial';
    $('transport-ble').checked = mode === 'ble';
  }

  if (!up || connected) setCandidates([]);
}

function maybeRefreshDevices() {
  const h = health();
  const sel = running() && h.selection_required === true;
  // A new request for a pick: fetch the list at once instead of waiting for the timer.
  if (sel && !S.wasSelectionRequired) refreshDevices();
  S.wasSelectionRequired = sel;
}

// The device list is fetched only while the service runs: asking for it otherwise
// would start the service again behind the user's back.
async function refreshDevices() {
  if (S.devicesBusy || !running() || health().connected === true) return;
  if (document.visibilityState !== 'visible') return;
  S.devicesBusy = true;
  const r = await api('GET', '/api/devices', null, POLL_TIMEOUT_MS);
  S.devicesBusy = false;
  if (r.ok && r.data && Array.isArray(r.data.candidates)) setCandidates(r.data.candidates);
}

function candidatePort(c) {
  if (c.kind === 'ble') return String(c.address || c.id || '');
  return String(c.id || c.name || '');
}

function setCandidates(list) {
  const key = JSON.stringify(list || []) + S.lang;
  if (key === S.candidatesKey) return;
  S.candidatesKey = key;
  S.candidates = list || [];
  const ul = $('candidate-list');
  ul.replaceChildren();
  for (const c of S.candidates) {
    const port = candidatePort(c);
    const label = c.kind === 'ble' ? (c.name && c.name !== '(no name)' ? c.name : port) : port;
    const desc = [];
    if (c.description && c.description !== port) desc.push(c.description);
    if (c.kind === 'ble' && c.name && c.name !== label) desc.push(c.name);
    if (c.kind === 'ble' && port !== label) desc.push(port);
    if (Number.isFinite(c.rssi)) desc.push(t('candidateSignal', c.rssi));
    const nameId = 'candidate-name-' + S.candidates.indexOf(c);
    const btn = el('button', { type: 'button', class: 'btn btn-small btn-primary', 'data-testid': 'candidate-pick', 'aria-describedby': nameId }, t('candidatePick'));
    btn.addEventListener('click', () => pickCandidate(btn, c, label));
    ul.append(el('li', { class: 'candidate', 'data-testid': 'candidate', 'data-port': port },
      el('span', { class: 'candidate-icon', 'aria-hidden': 'true', 'data-kind': c.kind === 'ble' ? 'ble' : 'serial' }),
      el('span', { class: 'candidate-text' },
        el('span', { class: 'candidate-name', id: nameId, text: label }),
        desc.length ? el('span', { class: 'candidate-desc', text: desc.join(' · ') }) : null),
      btn));
  }
  $('candidates-box').hidden = S.candidates.length === 0;
}

function pickCandidate(btn, c, label) {
  const body = c.kind === 'ble'
    ? { mode: 'ble', address: candidatePort(c), name: c.name && c.name !== '(no name)' ? c.name : '' }
    : { mode: 'serial', port: candidatePort(c) };
  act({
    node: btn, msg: $('connection-message'), path: '/api/device/select', body,
    ok: () => { showMsg($('connection-message'), 'ok', t('picked', label)); setCandidates([]); pollSoon(); },
  });
}

// ---------------------------------------------------------------------------
// Brightness, buzzer, sounds.
// ---------------------------------------------------------------------------
function renderSettings() {
  const h = health();
  const slider = $('brightness-slider');
  if (!held('brightness') && Number.isFinite(Number(h.brightness_percent))) {
    slider.value = String(h.brightness_percent);
    $('brightness-value').textContent = slider.value + '%';
  }
  const toggle = $('buzzer-toggle');
  if (!held('buzzer') && typeof h.buzzer_enabled === 'boolean') toggle.checked = h.buzzer_enabled;
  const vol = $('buzzer-volume');
  if (!held('volume') && Number.isFinite(Number(h.buzzer_volume_percent))) {
    vol.value = String(h.buzzer_volume_percent);
    $('volume-value').textContent = vol.value + '%';
  }
  vol.closest('.field').classList.toggle('is-muted', !toggle.checked);
}

function bindingsFromStatus() {
  const ss = S.status && S.status.sound_settings;
  return (ss && ss.bindings) || null;
}

function buildSoundRows() {
  const body = $('sound-rows');
  body.replaceChildren();
  for (const s of STATES) {
    const sound = el('select', { id: 'sound-' + s, 'data-testid': 'sound-' + s });
    for (const n of SOUND_NAMES) sound.append(el('option', { value: n }, soundLabel(n)));
    const mode = el('select', { id: 'sound-mode-' + s, 'data-testid': 'sound-mode-' + s });
    for (const m of SOUND_MODES) mode.append(el('option', { value: m }, T().modes[m]));
    const preview = el('button', { type: 'button', class: 'btn btn-icon', id: 'sound-preview-' + s, 'data-testid': 'sound-preview-' + s },
      el('span', { class: 'play-icon', 'aria-hidden': 'true' }));
    sound.addEventListener('change', () => saveSounds(s));
    mode.addEventListener('change', () => saveSounds(s));
    preview.addEventListener('click', () => previewSound(s, preview));
    body.append(el('tr', { 'data-state': s },
      el('th', { scope: 'row' }, el('span', { class: 'swatch', 'data-state': s, 'aria-hidden': 'true' }), el('span', { class: 'sound-state', id: 'sound-label-' + s }, stateName(s))),
      el('td', null, sound),
      el('td', null, mode),
      el('td', null, preview)));
  }
  labelSoundRows();
}

function labelSoundRows() {
  for (const s of STATES) {
    const name = stateName(s);
    $('sound-label-' + s).textContent = name;
    $('sound-' + s).setAttribute('aria-label', t('soundFor', name));
    $('sound-mode-' + s).setAttribute('aria-label', t('modeFor', name));
    $('sound-preview-' + s).setAttribute('aria-label', t('previewFor', name));
    $('sound-preview-' + s).title = t('previewFor', name);
    for (const o of $('sound-' + s).options) o.textContent = soundLabel(o.value);
    for (const o of $('sound-mode-' + s).options) o.textContent = T().modes[o.value];
  }
}

function renderSounds() {
  const b = bindingsFromStatus();
  if (!b || held('sounds')) return;
  for (const s of STATES) {
    const entry = b[s];
    if (!entry) continue;
    const sound = $('sound-' + s);
    const mode = $('sound-mode-' + s);
    if (document.activeElement !== sound && SOUND_NAMES.includes(entry.sound)) sound.value = entry.sound;
    if (document.activeElement !== mode && SOUND_MODES.includes(entry.mode)) mode.value = entry.mode;
    $('sound-preview-' + s).toggleAttribute('disabled', sound.value === 'OFF');
  }
}

function currentBindings() {
  const out = {};
  for (const s of STATES) out[s] = { sound: $('sound-' + s).value, mode: $('sound-mode-' + s).value };
  return out;
}

function saveSounds(s) {
  const row = $('sound-' + s).closest('tr');
  $('sound-preview-' + s).toggleAttribute('disabled', $('sound-' + s).value === 'OFF');
  act({
    node: row, msg: $('sound-message'), key: 'sounds', path: '/api/sound-settings', body: { bindings: currentBindings() },
    ok: (data) => {
      if (data.bindings && S.status) S.status.sound_settings = { ok: true, bindings: data.bindings };
      showMsg($('sound-message'), 'ok', t('soundSaved'));
    },
    fail: () => { holdFor('sounds', 0); renderSounds(); },
  });
}

function previewSound(s, btn) {
  const sound = $('sound-' + s).value;
  if (sound === 'OFF') return;
  act({
    node: btn, msg: $('sound-message'), path: '/api/zidez/command', body: { command: 'SOUND:' + sound + ':once' },
    ok: () => showMsg($('sound-message'), 'ok', t('previewSent')),
  });
}

// ---------------------------------------------------------------------------
// Service.
// ---------------------------------------------------------------------------
function renderService() {
  const sv = service();
  const up = running();
  const node = $('service-status');
  node.dataset.running = up ? 'true' : 'false';
  node.textContent = S.status ? (up ? t('serviceRunning') : t('serviceStopped')) : t('serviceUnknown');
  // The button that helps most right now stands out.
  $('service-start').classList.toggle('btn-primary', !!S.status && !up);
  $('service-dot').dataset.tone = up ? 'ok' : 'off';

  const auto = sv.autostart || {};
  if (!held('autostart') && typeof auto.enabled === 'boolean') $('autostart-toggle').checked = auto.enabled;

  const facts = $('service-facts');
  const items = [['factTask', sv.task_name], ['factLog', sv.log_file], ['factInstall', sv.install_dir]];
  const key = JSON.stringify(items) + S.lang;
  if (facts.dataset.key !== key) {
    facts.dataset.key = key;
    facts.replaceChildren();
    for (const [k, v] of items) {
      if (!v) continue;
      facts.append(el('div', { class: 'fact' }, el('dt', null, t(k)), el('dd', null, el('code', null, String(v)))));
    }
  }
}

function serviceAction(id, path, okText, failText) {
  const btn = $(id);
  btn.addEventListener('click', () => act({
    node: btn, msg: $('service-message'), path,
    ok: (data) => {
      if (data.snapshot && S.status) S.status.service = data.snapshot;
      showMsg($('service-message'), 'ok', okText());
      renderStatus();
      pollSoon();
    },
    fail: (r) => {
      // A start that failed brings its own reason; stop and restart only say ok false.
      const d = r.data || {};
      if (d.snapshot && S.status) S.status.service = d.snapshot;
      if (r.status === 200) r.data = { error: d.error || (failText ? failText() : '') };
      pollSoon();
    },
  }));
}

// ---------------------------------------------------------------------------
// AI tools.
// ---------------------------------------------------------------------------
async function loadTools() {
  const r = await api('GET', '/api/ai-tools/status', null, 20000);
  if (r.ok && r.data && Array.isArray(r.data.tools)) {
    S.tools = r.data.tools.filter((x) => x && x.id && x.visible !== false);
    showMsg($('tools-message'), '', '');
  } else {
    if (!S.tools) showMsg($('tools-message'), 'error', t('toolsLoadFailed') + ' — ' + describeError(r));
  }
  renderTools();
}

function toolIcon(tool) {
  const path = typeof tool.icon_path === 'string' ? tool.icon_path : '';
  if (path.startsWith(ICONS) && !path.includes('..')) return path;
  const meta = SOURCES[tool.id];
  return meta ? ICONS + meta.icon : '';
}

function monogram(name) {
  const letters = String(name || '?').replace(/[^A-Za-z0-9]/g, '');
  return (letters.charAt(0) || '?').toUpperCase();
}

function buildToolCard(tool) {
  const id = tool.id;
  const card = el('li', { class: 'tool', 'data-testid': 'tool-card-' + id, id: 'tool-' + id, 'data-installed': 'false' });
  const src = toolIcon(tool);
  const icon = src
    ? el('img', { class: 'tool-icon', src, alt: '', width: 40, height: 40 })
    : el('span', { class: 'tool-icon tool-monogram', 'aria-hidden': 'true' }, monogram(tool.name));
  if (src) {
    icon.addEventListener('error', () => {
      icon.replaceWith(el('span', { class: 'tool-icon tool-monogram', 'aria-hidden': 'true' }, monogram(tool.name)));
    }, { once: true });
  }
  const install = el('button', { type: 'button', class: 'btn btn-small btn-primary', 'data-testid': 'tool-install-' + id, 'aria-describedby': 'tool-name-' + id });
  const uninstall = el('button', { type: 'button', class: 'btn btn-small btn-ghost', 'data-testid': 'tool-uninstall-' + id, 'aria-describedby': 'tool-name-' + id });
  install.addEventListener('click', () => toolAction(id, 'install', install));
  uninstall.addEventListener('click', () => toolAction(id, 'uninstall', uninstall));
  card.append(
    el('div', { class: 'tool-head' }, icon,
      el('div', { class: 'tool-title' },
        el('h3', { class: 'tool-name', id: 'tool-name-' + id }),
        el('div', { class: 'tool-badges' },
          el('span', { class: 'badge badge-found' }),
          el('span', { class: 'badge badge-hooked' })))),
    el('p', { class: 'tool-path' }, el('code')),
    el('p', { class: 'tool-notes' }),
    el('div', { class: 'actions' }, install, uninstall),
    el('div', { class: 'tool-message msg', 'data-testid': 'tool-message-' + id, role: 'status', 'aria-live': 'polite' }));
  return card;
}

function renderTools() {
  const grid = $('tool-grid');
  if (!S.tools) return;
  if (S.tools.length === 0) {
    grid.replaceChildren(el('li', { class: 'empty' }, t('toolsNone')));
    return;
  }
  const seen = new Set();
  let prev = null;
  for (const tool of S.tools) {
    seen.add(tool.id);
    let card = $('tool-' + tool.id);
    if (!card) card = buildToolCard(tool);
    // Keep the order of the list without moving cards that are already in place.
    const want = prev ? prev.nextSibling : grid.firstChild;
    if (want !== card) grid.insertBefore(card, want);
    prev = card;
    updateToolCard(card, tool);
  }
  for (const child of Array.from(grid.children)) {
    const id = child.id && child.id.startsWith('tool-') ? child.id.slice(5) : null;
    if (!id || !seen.has(id)) child.remove();
  }
}

function updateToolCard(card, tool) {
  const id = tool.id;
  const installed = tool.installed === true;
  const found = tool.config_exists === true;
  card.dataset.installed = installed ? 'true' : 'false';
  card.dataset.found = found ? 'true' : 'false';
  card.querySelector('.tool-name').textContent = tool.name || sourceName(id);
  const bf = card.querySelector('.badge-found');
  bf.textContent = found ? t('toolFound') : t('toolNotFound');
  bf.dataset.on = found ? 'true' : 'false';
  const bh = card.querySelector('.badge-hooked');
  bh.textContent = installed ? t('toolHooked') : t('toolNotHooked');
  bh.dataset.on = installed ? 'true' : 'false';
  card.querySelector('.tool-path code').textContent = tool.config_path || '';
  card.querySelector('.tool-path').title = tool.config_path || '';
  const notes = card.querySelector('.tool-notes');
  notes.textContent = tool.notes || '';
  notes.hidden = !tool.notes;
  const name = tool.name || sourceName(id);
  const install = card.querySelector('[data-testid="tool-install-' + id + '"]');
  const uninstall = card.querySelector('[data-testid="tool-uninstall-' + id + '"]');
  install.textContent = installed ? t('reinstall') : t('install');
  install.title = t('installLabel', name);
  uninstall.textContent = t('uninstall');
  uninstall.title = t('uninstallLabel', name);
  install.classList.toggle('btn-primary', !installed);
  install.classList.toggle('btn-ghost', installed);
  renderToolMessage(id);
}

function toolMessageText(id, m) {
  // The server's messages are Chinese; English gets our own wording of the known ones.
  if (S.lang === 'zh' || m.kind === 'error') return m.text;
  const tool = (S.tools || []).find((x) => x.id === id);
  const name = tool ? tool.name : sourceName(id);
  if (m.op === 'install') return name + ': light hooks installed.';
  if (m.text && m.text.endsWith('本来就未安装')) return name + ': no light hooks were installed.';
  if (m.op === 'uninstall') return name + ': light hooks removed.';
  return m.text;
}

function renderToolMessage(id) {
  const box = document.querySelector('[data-testid="tool-message-' + id + '"]');
  if (!box) return;
  const m = S.toolMessages[id];
  box.replaceChildren();
  box.dataset.kind = m ? m.kind : '';
  if (!m) return;
  box.append(el('p', null, m.kind === 'error' ? t('errPlain', m.text) : toolMessageText(id, m)));
  if (m.notice) box.append(el('p', { class: 'notice' }, S.lang === 'en' && NOTICES_EN[id] ? NOTICES_EN[id] : m.notice));
  if (m.backup) box.append(el('p', { class: 'backup' }, t('backup', m.backup)));
}

async function toolAction(id, op, btn) {
  if (isBusy(btn)) return;
  setBusy(btn, true);
  delete S.toolMessages[id];
  renderToolMessage(id);
  const r = await api('POST', '/api/ai-tools/' + op, { tool_id: id });
  setBusy(btn, false);
  const d = r.data || {};
  if (r.ok) {
    S.toolMessages[id] = { kind: 'ok', op, text: d.message || '', notice: d.notice || '', backup: d.backup || '' };
  } else if (typeof d.error === 'string' && d.error && r.status === 400) {
    S.toolMessages[id] = { kind: 'error', op, text: d.error };
  } else {
    S.toolMessages[id] = { kind: 'error', op, text: describeError(r), plain: true };
  }
  renderToolMessage(id);
  await loadTools();
}

// ---------------------------------------------------------------------------
// Activity.
// ---------------------------------------------------------------------------
function formatTime(row) {
  const d = row.when;
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const hms = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  if (d.toDateString() === now.toDateString()) return hms;
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + hms;
}

function renderActivity(force) {
  const st = S.status;
  const logs = st && typeof st.recent_logs === 'string' ? st.recent_logs : '';
  if (!force && logs === S.lastLogs) return;
  S.lastLogs = logs;
  const rows = parseLogs(logs);
  const parsed = rows.filter((r) => r.when);
  S.lastEvent = parsed.length ? parsed[parsed.length - 1] : null;
  renderLastEvent();

  const list = $('activity-list');
  list.replaceChildren();
  if (!rows.length) {
    list.append(el('li', { class: 'empty' }, t('activityEmpty')));
    return;
  }
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i];
    if (!r.when) {
      list.append(el('li', { class: 'row row-raw', 'data-testid': 'activity-row' }, el('span', { class: 'row-text' }, r.raw)));
      continue;
    }
    const meta = SOURCES[r.source];
    const icon = meta
      ? el('img', { class: 'row-icon', src: ICONS + meta.icon, alt: '', width: 20, height: 20 })
      : el('span', { class: 'row-icon tool-monogram', 'aria-hidden': 'true' }, monogram(r.source));
    const time = formatTime(r);
    list.append(el('li', { class: 'row', 'data-testid': 'activity-row', 'data-source': r.source, 'data-state': r.state, 'aria-label': t('activityRow', sourceName(r.source), stateName(r.state), time) },
      el('time', { class: 'row-time', datetime: r.when.toISOString(), title: r.stamp }, time),
      icon,
      el('span', { class: 'row-who' }, sourceName(r.source)),
      el('span', { class: 'chip', 'data-state': r.state }, el('span', { class: 'swatch', 'data-state': r.state, 'aria-hidden': 'true' }), stateName(r.state))));
  }
}

// ---------------------------------------------------------------------------
// Language.
// ---------------------------------------------------------------------------
function applyLanguage() {
  document.documentElement.lang = S.lang === 'en' ? 'en' : 'zh-CN';
  document.title = t('pageTitle');
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  const lt = $('lang-toggle');
  lt.textContent = t('langButton');
  lt.setAttribute('lang', S.lang === 'en' ? 'zh-CN' : 'en');
  lt.setAttribute('aria-label', t('langButtonLabel'));
  for (const s of STATES) {
    const b = $('state-button-' + s);
    if (b) b.querySelector('.state-label').textContent = stateName(s);
  }
  labelSoundRows();
  S.candidatesKey = '';
  setCandidates(S.candidates);
  renderTools();
  if (S.status) {
    renderStatus();
    renderActivity(true);
  }
  renderLastEvent();
}

// ---------------------------------------------------------------------------
// Updates.
// ---------------------------------------------------------------------------
const UPDATE_POLL_MS = 300;
const UPDATE_INSTALL_TIMEOUT_MS = 180000;
const RESTART_WAIT_MS = 90000;
const UPDATE_RUNNING = ['checking', 'downloading', 'verifying', 'installing'];

function formatBytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return '0 B';
  if (v < 1024) return v + ' B';
  if (v < 1048576) return Math.round(v / 1024) + ' KB';
  return (v / 1048576).toFixed(1) + ' MB';
}

function updatePhase() {
  if (S.update.restarting !== null) return 'installing';
  return (S.update.progress && S.update.progress.phase) || 'idle';
}

function renderUpdate() {
  const U = S.update;
  const c = U.check;
  const current = (c && c.current_version) || (S.status && S.status.app_version) || '';
  let text = current ? t('updateCurrent', current) : '';
  let available = false;
  if (c && c.ok) {
    available = !!c.update_available;
    text = available ? t('updateAvailable', c.latest_version, c.current_version) : t('updateLatest', c.current_version);
  } else if (c && c.configured === false) {
    text = t('updateNotConfigured');
  }
  const status = $('update-status');
  status.textContent = text;
  status.dataset.available = available ? 'true' : 'false';

  const notes = $('update-notes');
  let list = [];
  if (available && Array.isArray(c.notes)) list = c.notes;
  else if (available && typeof c.notes === 'string' && c.notes) list = [c.notes];
  const notesKey = JSON.stringify(list);
  if (notes.dataset.key !== notesKey) {
    notes.dataset.key = notesKey;
    notes.replaceChildren(...list.map((n) => el('li', { text: typeof n === 'string' ? n : JSON.stringify(n) })));
  }
  notes.hidden = list.length === 0;

  const phase = updatePhase();
  const p = U.progress || {};
  const box = $('update-progress-box');
  const bar = $('update-progress');
  box.hidden = phase === 'idle';
  bar.dataset.phase = phase;
  const received = Number(p.received) || 0;
  const total = Number(p.total) || 0;
  bar.dataset.received = String(received);
  bar.dataset.total = String(total);
  if (phase === 'downloading' && total > 0) bar.value = Math.min(100, (received / total) * 100);
  else if (phase === 'verifying' || phase === 'installing') bar.value = 100;
  else if (phase !== 'failed') bar.removeAttribute('value');  // no known total: an indeterminate bar
  let label = '';
  if (phase === 'checking') label = t('updateChecking');
  else if (phase === 'downloading') label = t('updateDownloading', formatBytes(received), total ? formatBytes(total) : '');
  else if (phase === 'verifying') label = t('updateVerifying');
  else if (phase === 'installing') label = t('updateInstalling');
  else if (phase === 'failed') label = t('updateFailed');
  $('update-progress-text').textContent = label;

  const install = $('update-install');
  install.hidden = !available && !U.installing;
  const running = UPDATE_RUNNING.includes(phase);
  setBusy(install, U.installing || U.restarting !== null);
  if (running) $('update-check').setAttribute('aria-disabled', 'true');
  else if (!isBusy($('update-check'))) $('update-check').removeAttribute('aria-disabled');
}

async function refreshUpdateProgress() {
  const r = await api('GET', '/api/update/progress', null, 5000);
  if (r.ok && r.data) {
    S.update.progress = r.data;
    renderUpdate();
  }
  return r;
}

// Follows an update that runs in the panel, this page's or another one's, until it ends.
function followUpdate() {
  if (S.update.timer) return;
  S.update.timer = setInterval(async () => {
    await refreshUpdateProgress();
    const phase = S.update.progress && S.update.progress.phase;
    if (!S.update.installing && !UPDATE_RUNNING.includes(phase)) stopFollowingUpdate();
  }, UPDATE_POLL_MS);
}

function stopFollowingUpdate() {
  if (S.update.timer) clearInterval(S.update.timer);
  S.update.timer = null;
}

async function checkUpdate() {
  const btn = $('update-check');
  if (isBusy(btn) || UPDATE_RUNNING.includes(updatePhase())) return;
  const msg = $('update-message');
  setBusy(btn, true);
  showMsg(msg, '', t('updateChecking'));
  const r = await api('GET', '/api/update/check', null, 30000);
  setBusy(btn, false);
  showMsg(msg, '', '');
  if (r.data && (r.data.ok === true || r.data.configured === false)) S.update.check = r.data;
  else showMsg(msg, 'error', r.data && r.data.error ? String(r.data.error) : describeError(r));
  renderUpdate();
}

async function installUpdate() {
  const U = S.update;
  if (U.installing || U.restarting !== null || UPDATE_RUNNING.includes(updatePhase())) return;
  const msg = $('update-message');
  U.installing = true;
  U.progress = { phase: 'checking', received: 0, total: 0, error: '' };
  showMsg(msg, '', '');
  renderUpdate();
  followUpdate();
  const r = await api('POST', '/api/update/install', null, UPDATE_INSTALL_TIMEOUT_MS);
  U.installing = false;
  if (r.ok && r.data.restarting) {
    stopFollowingUpdate();
    U.restarting = String(r.data.latest_version || '');
    showMsg(msg, 'note', t('updateRestarting', U.restarting));
    renderUpdate();
    waitForRestart();
    return;
  }
  if (r.ok) {
    // Nothing newer after all: the reply carries the check's members.
    U.check = r.data;
    await refreshUpdateProgress();
  } else {
    await refreshUpdateProgress();
    const p = U.progress || {};
    const error = r.status !== 409 && p.phase === 'failed' && p.error ? p.error
      : (r.data && r.data.error ? String(r.data.error) : describeError(r));
    showMsg(msg, 'error', error);
  }
  renderUpdate();
}

// The panel ends for the update and the new version starts a new one: reload once it answers.
async function waitForRestart() {
  const started = Date.now();
  let wentAway = false;
  while (Date.now() - started < RESTART_WAIT_MS) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const r = await api('GET', '/api/version', null, 2000);
    if (!r.ok) { wentAway = true; continue; }
    if (wentAway || (r.data.version && r.data.version !== (S.update.check && S.update.check.current_version))) {
      showMsg($('update-message'), 'ok', t('updateBack'));
      setTimeout(() => window.location.reload(), 500);
      return;
    }
  }
  S.update.restarting = null;
  showMsg($('update-message'), 'error', t('updateSlow'));
  renderUpdate();
}

// ---------------------------------------------------------------------------
// Wiring.
// ---------------------------------------------------------------------------
function buildStateButtons() {
  const box = $('state-buttons');
  for (const s of STATES) {
    const b = el('button', { type: 'button', class: 'state-btn', id: 'state-button-' + s, 'data-testid': 'state-button-' + s, 'data-state': s, 'aria-pressed': 'false' },
      el('span', { class: 'swatch', 'data-state': s, 'aria-hidden': 'true' }),
      el('span', { class: 'state-label' }, stateName(s)));
    b.addEventListener('click', () => act({
      node: b, msg: $('state-message'), path: '/api/zidez/state', body: { state: s },
      ok: (data) => {
        const accepted = data.accepted_state || s;
        S.optimisticState = { state: accepted, until: Date.now() + 2500 };
        showMsg($('state-message'), 'ok', t('stateSet', stateName(accepted)));
        renderLamp();
        pollSoon();
      },
    }));
    box.append(b);
  }
}

function wire() {
  $('lang-toggle').addEventListener('click', () => {
    S.lang = S.lang === 'zh' ? 'en' : 'zh';
    try { localStorage.setItem(LANG_KEY, S.lang); } catch (e) { /* private mode: not remembered */ }
    applyLanguage();
  });

  const slider = $('brightness-slider');
  slider.addEventListener('input', () => {
    holdFor('brightness', 3000);
    $('brightness-value').textContent = slider.value + '%';
    renderLamp();
  });
  const sendBrightness = () => {
    const value = Number(slider.value);
    if (isBusy(slider)) { S.queuedBrightness = true; return; }
    S.queuedBrightness = false;
    act({
      node: slider, msg: $('light-message'), key: 'brightness', path: '/api/zidez/brightness', body: { brightness: value },
      ok: (d) => {
        const v = Number.isFinite(Number(d.brightness)) ? Number(d.brightness) : value;
        if (S.status && S.status.service && S.status.service.service_health) S.status.service.service_health.brightness_percent = v;
        showMsg($('light-message'), 'ok', t('brightnessSaved', v));
        renderLamp();
      },
      fail: () => { holdFor('brightness', 0); renderSettings(); renderLamp(); },
    }).then(() => { if (S.queuedBrightness) sendBrightness(); });
  };
  slider.addEventListener('change', sendBrightness);

  const toggle = $('buzzer-toggle');
  toggle.addEventListener('change', () => {
    // One change at a time: a click while the last one is on its way is undone.
    if (isBusy(toggle)) { toggle.checked = !toggle.checked; return; }
    const on = toggle.checked;
    renderSettings();
    act({
      node: toggle, msg: $('light-message'), key: 'buzzer', path: '/api/buzzer/settings', body: { enabled: on },
      ok: (d) => {
        const h = S.status && S.status.service && S.status.service.service_health;
        if (h && typeof d.buzzer_enabled === 'boolean') h.buzzer_enabled = d.buzzer_enabled;
        showMsg($('light-message'), 'ok', (typeof d.buzzer_enabled === 'boolean' ? d.buzzer_enabled : on) ? t('buzzerOn') : t('buzzerOff'));
      },
      fail: () => { holdFor('buzzer', 0); toggle.checked = !on; renderSettings(); },
    });
  });

  const vol = $('buzzer-volume');
  vol.addEventListener('input', () => { holdFor('volume', 3000); $('volume-value').textContent = vol.value + '%'; });
  const sendVolume = () => {
    const value = Number(vol.value);
    if (isBusy(vol)) { S.queuedVolume = true; return; }
    S.queuedVolume = false;
    act({
      node: vol, msg: $('light-message'), key: 'volume', path: '/api/buzzer/settings', body: { volume: value },
      ok: (d) => {
        const v = Number.isFinite(Number(d.buzzer_volume)) ? Number(d.buzzer_volume) : value;
        const h = S.status && S.status.service && S.status.service.service_health;
        if (h) h.buzzer_volume_percent = v;
        showMsg($('light-message'), 'ok', t('volumeSaved', v));
      },
      fail: () => { holdFor('volume', 0); renderSettings(); },
    }).then(() => { if (S.queuedVolume) sendVolume(); });
  };
  vol.addEventListener('change', sendVolume);

  for (const radio of [$('transport-serial'), $('transport-ble')]) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      if (isBusy(radio.closest('fieldset'))) {
        $('transport-serial').checked = transportMode() === 'serial';
        $('transport-ble').checked = transportMode() === 'ble';
        return;
      }
      const mode = radio.value;
      const label = mode === 'ble' ? t('transportBle') : t('transportSerial');
      act({
        node: radio.closest('fieldset'), msg: $('connection-message'), key: 'transport', path: '/api/transport', body: { mode },
        ok: (d) => {
          S.lastTransport = d.transport_mode || mode;
          const h = S.status && S.status.service && S.status.service.service_health;
          if (h) h.transport_mode = S.lastTransport;
          setCandidates([]);
          showMsg($('connection-message'), 'ok', t('transportSaved', label));
          pollSoon();
        },
        fail: (r) => {
          // The choice is saved even when the service could not be reached.
          if (r.data && r.data.error === 'service not running') {
            S.lastTransport = mode;
            r.handled = true;
            r.savedOnly = true;
          } else {
            holdFor('transport', 0);
            renderConnection();
          }
        },
      }).then((r) => {
        if (r && r.savedOnly) showMsg($('connection-message'), 'ok', t('transportSavedDown', label));
      });
    });
  }

  $('rescan').addEventListener('click', () => act({
    node: $('rescan'), msg: $('connection-message'), path: '/api/device/rescan',
    ok: () => { showMsg($('connection-message'), 'ok', t('rescanned')); pollSoon(); refreshDevices(); },
  }));
  $('unbind').addEventListener('click', () => act({
    node: $('unbind'), msg: $('connection-message'), path: '/api/device/unbind',
    ok: () => { showMsg($('connection-message'), 'ok', t('unbound')); setCandidates([]); pollSoon(); },
  }));
  $('advice-copy').addEventListener('click', async () => {
    const text = $('advice-command').textContent;
    let done = false;
    try { await navigator.clipboard.writeText(text); done = true; } catch (e) { done = false; }
    if (!done) {
      const range = document.createRange();
      range.selectNodeContents($('advice-command'));
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      try { done = document.execCommand('copy'); } catch (e) { done = false; }
    }
    if (done) showMsg($('connection-message'), 'ok', t('copied'));
  });

  serviceAction('service-start', '/api/service/start', () => t('serviceStarted'));
  serviceAction('service-stop', '/api/service/stop', () => t('serviceStoppedMsg'), () => t('serviceStopFailed'));
  serviceAction('service-restart', '/api/service/restart', () => t('serviceRestarted'), () => t('serviceRestartFailed'));

  const auto = $('autostart-toggle');
  auto.addEventListener('change', () => {
    if (isBusy(auto)) { auto.checked = !auto.checked; return; }
    const on = auto.checked;
    act({
      node: auto, msg: $('service-message'), key: 'autostart', path: on ? '/api/autostart/enable' : '/api/autostart/disable',
      ok: () => {
        const sv = S.status && S.status.service;
        if (sv && sv.autostart) sv.autostart.enabled = on;
        showMsg($('service-message'), 'ok', on ? t('autostartOn') : t('autostartOff'));
      },
      fail: (r) => {
        auto.checked = !on;
        holdFor('autostart', 0);
        const reason = r.data && (r.data.error || r.data.stderr);
        if (r.status === 200) r.data = { error: reason ? t('autostartFailed') + ': ' + reason : t('autostartFailed') };
      },
    });
  });

  $('open-logs').addEventListener('click', () => act({
    node: $('open-logs'), msg: $('service-message'), path: '/api/logs/open',
    ok: () => showMsg($('service-message'), 'ok', t('logsOpened')),
    fail: (r) => { if (r.status === 200) r.data = { error: t('logsFailed', service().log_file || '') }; },
  }));

  $('update-check').addEventListener('click', checkUpdate);
  $('update-install').addEventListener('click', installUpdate);

  $('tools-refresh').addEventListener('click', async () => {
    const b = $('tools-refresh');
    if (isBusy(b)) return;
    setBusy(b, true);
    await loadTools();
    setBusy(b, false);
  });

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      schedulePoll(0);
      loadTools();
    } else if (S.pollTimer) {
      clearTimeout(S.pollTimer);
      S.pollTimer = null;
    }
  });

  // The "n s ago" text keeps counting between polls, and devices waiting for a pick
  // are looked up every few seconds while no light is connected.
  setInterval(() => { if (document.visibilityState === 'visible') renderLastEvent(); }, 1000);
  S.devicesTimer = setInterval(refreshDevices, DEVICES_MS);
}

function start() {
  let saved = null;
  try { saved = localStorage.getItem(LANG_KEY); } catch (e) { saved = null; }
  S.lang = saved === 'en' ? 'en' : 'zh';
  buildStateButtons();
  buildSoundRows();
  wire();
  applyLanguage();
  schedulePoll(0);
  loadTools();
  // An update started from another window is shown here too.
  refreshUpdateProgress().then(() => {
    if (UPDATE_RUNNING.includes(updatePhase())) followUpdate();
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

})();
