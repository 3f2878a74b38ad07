#include "resource/CText.h"

#include <QCoreApplication>

namespace {

QString Translated(const char* key) {
    return QCoreApplication::translate("QObject", key);
}

}  // namespace

CText::CText()
    : Server(Translated("Server")),
      ExitServer(Translated("ExitServer")),
      Help(Translated("Help")),
      About(Translated("About")),
      MachineCode(Translated("MachineCode")),
      CheckUpdate(Translated("CheckUpdate")),
      ServerName(Translated("ServerName")),
      OK(Translated("OK")),
      Cancel(Translated("Cancel")),
      Tip(Translated("Tip")),
      MachineCodeIs(Translated("MachineCodeIs")),
      UseNewestVersion(Translated("UseNewestVersion")),
      ConnectFailed(Translated("ConnectFailed")),
      LowPermission(Translated("LowPermission")),
      Language(Translated("Language")),
      Chinese(Translated("Chinese")),
      English(Translated("English")),
      Version(Translated("Version")),
      TransferLog(Translated("TransferLog")),
      Copy(Translated("Copy")),
      Paste(Translated("Paste")),
      Cut(Translated("Cut")),
      Back(Translated("Back")),
      Forward(Translated("Forward")),
      Reload(Translated("Reload")),
      SelectAll(Translated("SelectAll")),
      SaveAs(Translated("SaveAs")),
      OriginalFile(Translated("OriginalFile")),
      FindNewVerIsDown(Translated("FindNewVerIsDown")),
      CheckUpdateFailed(Translated("CheckUpdateFailed")),
      Setting(Translated("Setting")),
      AutoStart(Translated("AutoStart")),
      MiniTray(Translated("MiniTray")),
      Exit(Translated("Exit")),
      ConnectNewServer(Translated("ConnectNewServer")),
      ServerAddress(Translated("ServerAddress")),
      ServerAlias(Translated("ServerAlias")),
      Continue(Translated("Continue")),
      SelectServer(Translated("SelectServer")),
      BrowserModel(Translated("BrowserModel")),
      BrowserModelKiv(Translated("BrowserModelKiv")),
      ExitBrowserModel(Translated("ExitBrowserModel")),
      SwitchModelTip(Translated("SwitchModelTip")),
      SetDefaultServer(Translated("SetDefaultServer")),
      UserManual(Translated("UserManual")),
      Tutorial(Translated("Tutorial")),
      PortInUse(Translated("PortInUse")),
      SourceChanged(Translated("SourceChanged")),
      WriteRefused(Translated("WriteRefused")),
      UnpackFailed(Translated("UnpackFailed")),
      EarlierStillEnding(Translated("EarlierStillEnding")) {}
