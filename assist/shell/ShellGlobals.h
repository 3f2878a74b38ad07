// The shell's two process-wide values.
#pragma once

class CMainWindow;

// The one main window; set by main right after it is made, never cleared.
extern CMainWindow* g_mw;
// Browser mode: the web interface runs in a browser outside the program. Set by a file-open
// event and by the login window's mode switch; while set, no automatic login happens and an
// activation of the application shows no window.
extern bool g_isBrowseStartup;
