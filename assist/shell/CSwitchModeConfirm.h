// The question before leaving browser mode: leaving stops the transfers the external browser
// started and returns to the client's own login.
#pragma once

class QWidget;

// True when the user chose OK. Made without parent, centred on `over` and 30 pixels higher,
// run modally.
bool ConfirmSwitchMode(QWidget* over);
