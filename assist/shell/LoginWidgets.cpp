#include "shell/LoginWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyleOption>

#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

void ApplyLightPalette(QWidget* root) {
    QPalette light(QColor(0xF0, 0xF0, 0xF0), Qt::white);
    light.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 0x80));
    root->setPalette(light);
    for (QWidget* widget : root->findChildren<QWidget*>()) widget->setPalette(light);
}

QString ServerRowText(const QString& name, const QString& url) {
    return name + " (" + url + ")";
}

int CCombox::widthForText(const QString& text) const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The edit field's own margin (2 pixels a side) and the text cursor.
    const int fieldMargins = 2 * 2 + 1;
    return fontMetrics().horizontalAdvance(text) + option.rect.width() - field.width() +
           fieldMargins;
}

void CCombox::wheelEvent(QWheelEvent*) {}

void NoFocusRectStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                     QPainter* painter, const QWidget* widget) const {
    if (element == QStyle::PE_FrameFocusRect) return;
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

ButtonDelete::ButtonDelete(QWidget* parent) : QPushButton(parent) {
    setIcon(QIcon(":/resource/image/close.png"));
    setStyleSheet("border:0px;");
}

ItemWidgetFile::ItemWidgetFile(const QString& name, const QString& url, QWidget* parent)
    : QWidget(parent), m_label(new QLabel(this)), m_delete(new ButtonDelete(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(17, 4, 14, 3);
    layout->addWidget(m_label);
    layout->addStretch();
    layout->addWidget(m_delete);
    const QString rowText = ServerRowText(name, url);
    setObjectName(name);
    setAccessibleName(url);
    setToolTip(rowText);
    setFixedWidth(300);
    handle_setLabelText(rowText);
    connect(m_delete, &QPushButton::clicked, this, &ItemWidgetFile::slot_buttonDelete);
}

void ItemWidgetFile::handle_setLabelText(const QString& text) {
    m_rowText = text;
    const QMargins margins = layout()->contentsMargins();
    const int room = width() - margins.left() - margins.right() - m_delete->sizeHint().width() -
                     layout()->spacing();
    m_label->setText(m_label->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
}

void ItemWidgetFile::mouseReleaseEvent(QMouseEvent*) {
    emit signal_mouseClick(m_rowText);
}

void ItemWidgetFile::slot_buttonDelete() {
    const QString url = accessibleName();
    QVector<ServerEntry>& servers = g_mw->serverList();
    for (int i = 0; i < servers.size(); ++i) {
        if (servers[i].url != url) continue;
        servers.remove(i);
        g_mw->handle_saveServerXML();
        // Deletes this row: nothing of it may be touched afterwards.
        g_mw->loginUI()->handle_deleteServer(url);
        return;
    }
}
