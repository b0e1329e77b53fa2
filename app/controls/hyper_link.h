#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <string>

class QFrame;
class QWidget;

/// Turns an existing text control into a link: a hand pointer, its hover font and colour while
/// the pointer is over it, and a click or the space bar opens the address in the desktop's
/// browser through the platform layer, which opens only http and https addresses.
///
/// Threads: user-interface thread only. The link is not a widget: it watches its control (and
/// the control's viewport) as an event filter. The control may be destroyed first; the link then
/// simply forgets it.
class CHyperLink : public QObject {
    Q_OBJECT
public:
    CHyperLink();
    ~CHyperLink() override;
    CHyperLink(const CHyperLink&) = delete;
    CHyperLink& operator=(const CHyperLink&) = delete;

    /// The address to open.
    void SetUrl(const std::string& url);
    const std::string& GetUrl() const { return m_strUrl; }

    /// Attaches to `control`; false without one.
    bool Attach(QWidget* control);
    /// The parent window's font, bold, 9.6 points, in blue.
    void InitNormalStyle();
    /// The same, underlined.
    void InitHoverStyle();
    /// Opens the address; the link then counts as visited.
    void OpenUrl();

    bool IsAttached() const { return !m_pControl.isNull(); }
    bool IsHover() const { return m_bHover; }
    bool IsVisited() const { return m_bVisited; }

    /// Called when the control gains the focus or the pointer; does nothing here.
    virtual void OnHighlight();
    /// Called when the control loses the focus or the pointer; does nothing here.
    virtual void OnUnhighlight();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void EnterHover();
    void LeaveHover();
    void ApplyStyle(const QFont& font, const QColor& color);
    void ShowFocusFrame(bool show);

    std::string m_strUrl;
    QColor m_crNormal;
    QColor m_crHover;
    QPointer<QWidget> m_pControl;
    QFont m_fontHover;
    QFont m_fontNormal;
    bool m_bStyled = false;
    bool m_bHover = false;
    bool m_bVisited = false;
    /// A dotted rectangle one pixel outside the control while it has the focus; a child of the
    /// control's parent, stacked under the control.
    QPointer<QFrame> m_focusFrame;
};
