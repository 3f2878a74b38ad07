// The table of the program's 49 UI texts. Each is looked up once, by its key in the context
// "QObject", in the catalogues installed when the table is made; a key that no catalogue
// translates shows as the key itself. The main window makes a new table after every language
// switch and the windows copy their texts from it.
#pragma once

#include <QString>

class CText {
public:
    CText();

    const QString Server;
    const QString ExitServer;
    const QString Help;
    const QString About;
    const QString MachineCode;
    const QString CheckUpdate;
    const QString ServerName;
    const QString OK;
    const QString Cancel;
    const QString Tip;
    const QString MachineCodeIs;
    const QString UseNewestVersion;
    const QString ConnectFailed;
    const QString LowPermission;
    const QString Language;
    const QString Chinese;
    const QString English;
    const QString Version;
    const QString TransferLog;
    const QString Copy;
    const QString Paste;
    const QString Cut;
    const QString Back;
    const QString Forward;
    const QString Reload;
    const QString SelectAll;
    const QString SaveAs;
    const QString OriginalFile;
    const QString FindNewVerIsDown;
    const QString CheckUpdateFailed;
    const QString Setting;
    const QString AutoStart;
    const QString MiniTray;
    const QString Exit;
    const QString ConnectNewServer;
    const QString ServerAddress;
    const QString ServerAlias;
    const QString Continue;
    const QString SelectServer;
    const QString BrowserModel;
    const QString BrowserModelKiv;
    const QString ExitBrowserModel;
    const QString SwitchModelTip;
    const QString SetDefaultServer;
    const QString UserManual;
    const QString Tutorial;
    // Holds %1 for the local API's port.
    const QString PortInUse;
    // An upload stopped with code 27: its source changed after it was added.
    const QString SourceChanged;
    // A download stopped with code 29: its data cannot be written.
    const QString WriteRefused;
    // A download stopped with code 30: its container cannot be unpacked.
    const QString UnpackFailed;
    // Holds %1 for the process: an earlier start still ending keeps this one from running.
    const QString EarlierStillEnding;
};
