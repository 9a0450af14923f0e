// Private window messages and command ids of the main program, shared with
// the plug-ins and the updater. All messages are WM_USER (0x400) based and
// keep their numbers; none is registered with the system.
#pragma once

#include "WinDefs.h"

// ---- private messages of the main window ---------------------------------------
constexpr UINT WM_APP_START = 0x4C9;        // bring-up thread -> main window -> tab host view
constexpr UINT WM_APP_SHOW = 0x4CB;         // wParam 1 launch page, 0 tabs
constexpr UINT WM_APP_END = 0x4CC;          // the main window is ending (sent to the views first)
constexpr UINT WM_APP_UPDATE_EXIT = 0x4CD;  // shut down as for Exit
constexpr UINT WM_APP_MINIMIZED = 0x4D0;
constexpr UINT WM_APP_RESTORED = 0x4D1;
constexpr UINT WM_SKIN_CHANGED = 0x4FB;       // posted to the three views after a skin change
constexpr UINT WM_STATUSBAR_DBCLICK = 0x4FC;  // wParam: index of the pane
constexpr UINT WM_FRAME_REFRESH = 0x4FD;
constexpr UINT WM_DEVICE_STATUS = 0x4FE;   // lParam 0 absent, 1 initialising, 2 found
constexpr UINT WM_MAINVIEW_READY = 0x50F;  // tab host view to itself once its tabs exist
constexpr UINT WM_TAB_SELCHANGE = 0x510;   // wParam: the window of the selected tab (CWnd*)
constexpr UINT WM_FRAME_CREATED = 0x51A;
constexpr UINT WM_PS_ATTACH = 0x530;          // lParam nonzero: packet-service attach
constexpr UINT WM_MODE_QUERY_RESULT = 0x531;  // lParam: access technology
constexpr UINT WM_POWER_ON_STATE = 0x532;     // lParam nonzero: powered on
constexpr UINT WM_CONN_TOOLBAR_REFRESH = 0x53F;
constexpr UINT WM_CONN_LIMIT_WARNING = 0x540;     // lParam flags: 1 session time, 2 month time, 4 month traffic
constexpr UINT WM_SIGNAL_CHANGE = 0x591;          // wParam 0 GSM, 2 TD-SCDMA; lParam level
constexpr UINT WM_CONNECTION_ACTIVATE = 0x5F5;    // wParam technology 0..4; lParam 1 connected
constexpr UINT WM_CONN_SETTINGS_CHANGED = 0x5F6;  // lParam nonzero: warning settings edited
constexpr UINT WM_SMS_NEW_MESSAGE = 0x659;        // lParam: count of new messages
constexpr UINT WM_RELAY_65A = 0x65A;
constexpr UINT WM_SMS_OPEN_NEW = 0x65B;
constexpr UINT WM_SMS_UPDATE_NEW_MESSAGE = 0x65C;  // lParam: count of new messages
constexpr UINT WM_RELAY_65D = 0x65D;
constexpr UINT WM_RELAY_6BD = 0x6BD;
constexpr UINT WM_RELAY_721 = 0x721;
constexpr UINT WM_NET_TECH_TYPE_CHANGE = 0x784;  // lParam: network technology 0..4
// The desktop could not show the help page (posted from the thread that
// waited for its handler); the main window tells the user.
constexpr UINT WM_HELP_OPEN_FAILED = 0x7A0;

// ---- command ids that cross modules ---------------------------------------------
constexpr UINT ID_TOOL_DIAL = 33520;
constexpr UINT ID_TOOL_HANGUP = 33521;
constexpr UINT ID_TOOL_WRITE_MESSAGE = 33522;
constexpr UINT ID_TOOL_CONTACT_SYNC = 33523;
constexpr UINT ID_TOOL_GROUP = 33524;
constexpr UINT ID_TOOL_SEND_MAIL = 33525;
constexpr UINT ID_TOOL_HELP = 33526;
constexpr UINT ID_STYLE_METAL = 33776;
constexpr UINT ID_STYLE_DEFAULT = 33777;
constexpr UINT ID_STYLE_CLASSIC = 33778;
constexpr UINT ID_TRAY_OPEN = 33786;
constexpr UINT ID_TRAY_EXIT = 33787;
constexpr UINT ID_START_EXIT = 33788;
constexpr UINT ID_TRAY_NEW_MESSAGE = 33789;
constexpr UINT ID_SYSTEM_INFO = 33790;
constexpr UINT ID_TOOLS_OPTIONS = 33800;  // Tools > Options...: the options sheet
// ID_APP_ABOUT (57664) and ID_HELP (57670) come with WinDefs.h.
constexpr UINT ID_CONN_DIAL = 32179;
constexpr UINT ID_CONN_HANGUP = 32180;
constexpr UINT ID_CONN_INFO = 1036;
constexpr UINT ID_CONN_SETTINGS = 1037;
constexpr UINT ID_SYSTEM_UPDATE = 32773;

// ---- resource ids of the main program ----------------------------------------------
constexpr UINT IDR_MAINFRAME = 128;  // main menu, program icon, document template
constexpr UINT IDR_TRAY_MENU = 157;
constexpr UINT IDI_TRAY_NEW_MESSAGE = 139;
constexpr UINT IDB_TOOLBAR = 172;
constexpr UINT IDB_BANNER = 179;
constexpr UINT IDD_MAINVIEW = 142;
constexpr UINT IDD_ADVERTISEMENT = 144;
constexpr UINT IDD_TOOLBARVIEW = 145;
constexpr UINT IDD_LAUNCHVIEW = 158;

// Status-bar panes.
constexpr UINT ID_INDICATOR_SIGNAL = 59152;
constexpr UINT ID_INDICATOR_4 = 59153;
constexpr UINT ID_INDICATOR_MESSAGE = 59154;
constexpr UINT ID_INDICATOR_5 = 59155;
constexpr UINT ID_INDICATOR_EARPHONE = 59156;
constexpr UINT ID_INDICATOR_TEXT = 59157;
constexpr UINT ID_INDICATOR_CONNECTION = 59158;
constexpr UINT ID_STATUS_BAR = 59393;

// Main window strings.
constexpr UINT IDS_ABOUT_PREFIX = 2906;
constexpr UINT IDS_PROGRAM_RUNNING = 2907;
constexpr UINT IDS_INFORMATION = 2908;
constexpr UINT IDS_DEVICE_INITIALIZING = 2919;
constexpr UINT IDS_DEVICE_NOT_EXIST = 2920;
constexpr UINT IDS_DEVICE_INITIALIZED = 2921;
constexpr UINT IDS_NEW_SHORT_MESSAGE = 2922;
constexpr UINT IDS_CONNECTED = 2711;  // the dial-up state text "Connected"
