// The small widgets of the login window: the server list that ignores the mouse wheel, the
// style that draws no focus frame, and one row of the saved-server drop-down with its delete
// button; and the window's light colours.
#pragma once

#include <QComboBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QWidget>

class QLabel;

// Gives `root` and every widget below it the light palette the login window is drawn for: a
// white window with dark texts, white fields and light buttons, whatever the desktop's theme.
// Each widget gets it itself, since one with a style sheet inherits no palette from its parent.
void ApplyLightPalette(QWidget* root);

class CCombox : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;

    // The width at which `text` shows whole in the edit field, beside the padding and the
    // drop-down button its style gives it.
    int widthForText(const QString& text) const;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

class NoFocusRectStyle : public QProxyStyle {
    Q_OBJECT

public:
    using QProxyStyle::QProxyStyle;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
};

class ButtonDelete : public QPushButton {
    Q_OBJECT

public:
    explicit ButtonDelete(QWidget* parent);
};

// One saved server: object name = its name, accessible name = its address, tool tip = the row
// text "name (address)", which the label shows, shortened in the middle when the row is too
// narrow for it.
class ItemWidgetFile : public QWidget {
    Q_OBJECT

public:
    ItemWidgetFile(const QString& name, const QString& url, QWidget* parent);
    void handle_setLabelText(const QString& text);
    ButtonDelete* deleteButton() const { return m_delete; }
    QLabel* label() const { return m_label; }
    QString rowText() const { return m_rowText; }

signals:
    void signal_mouseClick(QString rowText);

public slots:
    void slot_buttonDelete();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QLabel* m_label;
    ButtonDelete* m_delete;
    QString m_rowText;
};

// How a server is shown everywhere: "name (address)".
QString ServerRowText(const QString& name, const QString& url);
