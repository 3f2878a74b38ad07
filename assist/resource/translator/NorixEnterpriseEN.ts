<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QObject</name>
    <message>
        <source>Server</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>ExitServer</source>
        <translation>Exit server</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>About</source>
        <translation>About</translation>
    </message>
    <message>
        <source>MachineCode</source>
        <translation>Device code</translation>
    </message>
    <message>
        <source>CheckUpdate</source>
        <translation>Check update</translation>
    </message>
    <message>
        <source>ServerName</source>
        <translation>Server name</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Tip</source>
        <translation>Tips</translation>
    </message>
    <message>
        <source>MachineCodeIs</source>
        <translation>Your current device code is</translation>
    </message>
    <message>
        <source>UseNewestVersion</source>
        <translation>You are using the latest version</translation>
    </message>
    <message>
        <source>ConnectFailed</source>
        <translation>Server connection failed, please check network or change server address</translation>
    </message>
    <message>
        <source>LowPermission</source>
        <translation>Device cannot log in because of setting security permission, please contact the administrator</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>Chinese</source>
        <translation>Chinese</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>TransferLog</source>
        <translation>System Log</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Paste</source>
        <translation>Paste</translation>
    </message>
    <message>
        <source>Cut</source>
        <translation>Cut</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>Forward</source>
        <translation>Forward</translation>
    </message>
    <message>
        <source>Reload</source>
        <translation>Reload</translation>
    </message>
    <message>
        <source>SelectAll</source>
        <translation>Select all</translation>
    </message>
    <message>
        <source>SaveAs</source>
        <translation>Save as</translation>
    </message>
    <message>
        <source>OriginalFile</source>
        <translation>Page original document</translation>
    </message>
    <message>
        <source>FindNewVerIsDown</source>
        <translation>Find a new version, download it?</translation>
    </message>
    <message>
        <source>CheckUpdateFailed</source>
        <translation>Check update failed</translation>
    </message>
    <message>
        <source>Setting</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>AutoStart</source>
        <translation>Start up automatically when system starts</translation>
    </message>
    <message>
        <source>MiniTray</source>
        <translation>Minimize to system tray when window closed</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>ConnectNewServer</source>
        <translation>Connect to the new server</translation>
    </message>
    <message>
        <source>ServerAddress</source>
        <translation>Server address</translation>
    </message>
    <message>
        <source>ServerAlias</source>
        <translation>Alias</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>SelectServer</source>
        <translation>Select Server</translation>
    </message>
    <message>
        <source>BrowserModel</source>
        <translation>Now you can use Norix via browser, if you prefer to access Norix via client application,</translation>
    </message>
    <message>
        <source>BrowserModelKiv</source>
        <translation>Now you can use KIV via browser, if you prefer to access KIV via client application,</translation>
    </message>
    <message>
        <source>ExitBrowserModel</source>
        <translation>please click here</translation>
    </message>
    <message>
        <source>SwitchModelTip</source>
        <translation>Click OK will stop active transmission tasks on the browser, and switch to client app login. Continue?</translation>
    </message>
    <message>
        <source>SetDefaultServer</source>
        <translation>Set as default server</translation>
    </message>
    <message>
        <source>UserManual</source>
        <translation>User Manual(pdf)</translation>
    </message>
    <message>
        <source>Tutorial</source>
        <translation>Tutorial</translation>
    </message>
    <message>
        <source>PortInUse</source>
        <translation>This client's connection point, 127.0.0.1:%1, is in use by another program, perhaps this client run by another user of this computer. The server's web page cannot reach this client until it is free: quit that program (or ask that user to quit this client), then start this client again.</translation>
    </message>
    <message>
        <source>SourceChanged</source>
        <translation>The file was changed after it was added to the upload (code 27), so it was not sent. Add the file again to send its current version.</translation>
    </message>
    <message>
        <source>WriteRefused</source>
        <translation>The download cannot be written (code 29): the disk is full, the folder is read-only or a quota is reached. What was received is kept; make room, then start the task again to continue.</translation>
    </message>
    <message>
        <source>UnpackFailed</source>
        <translation>The received package cannot be unpacked into its folder (code 30): a folder of its files cannot be written. What was received is kept; make the folder writable, then start the task again to unpack it.</translation>
    </message>
    <message>
        <source>EarlierStillEnding</source>
        <translation>An earlier run of this client for your account (process %1) is still ending and does not answer: one of its threads most likely waits on a folder that does not answer, such as a download folder or a transfer gate&apos;s folder on a disk or network share that stopped responding. This client cannot start again until it has ended. Make that disk or share answer again (reconnect it), or end process %1, then start this client again.</translation>
    </message>
</context>
</TS>
