#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QFont>
#include <QString>

#include "pages/my_dialog.h"

class CImageStatic;
class CMyTextCtrl;
class QTimerEvent;

/// The page shown while something runs in the background (update check, joining the network,
/// setting up the share): a main text and a status line that grows by one to three dots twice
/// a second, turning red and still when the controller reports a failure.
///
/// Threads: user-interface thread only; timer 0 is a QObject timer of the page.
class CProgressPageDlg final : public CMyDialog {
    Q_OBJECT
public:
    explicit CProgressPageDlg(QWidget* parent = nullptr);
    ~CProgressPageDlg() override;

    /// Shows main text `mainTextId` and status `statusTextId` in blue and (re)starts the dots.
    void ShowProgress(int mainTextId, int statusTextId);
    void ShowUpdateCheckError();
    void ShowConnectError();
    void ShowShareError();
    /// Stops the dots and keeps the status line as it is (the controller's own stop of timer 0).
    void StopProgressTimer();
    CMyTextCtrl* GetMainControl() const { return m_txtMain; }
    CMyTextCtrl* GetStatusControl() const { return m_txtStatus; }
    /// True while timer 0 runs.
    bool IsInProgress() const { return m_timer.isActive(); }

protected:
    bool OnInitDialog() override;
    void timerEvent(QTimerEvent* event) override;

private:
    void ShowError(int mainTextId, int statusTextId);
    void SetStatusText(const QString& text, const QColor& color);
    /// Makes the status font small enough for `longest` to fit the line.
    void FitStatusFont(const QString& longest);

    CMyTextCtrl* m_txtMain;
    CImageStatic* m_imgPicture;
    CMyTextCtrl* m_txtStatusLabel;
    CMyTextCtrl* m_txtStatus;

    /// Timer 0 of the Windows design.
    QBasicTimer m_timer;
    /// Colour of the status line while in progress.
    QColor m_crStatus{2, 119, 255};
    /// Dots currently appended, 0 to 3.
    unsigned m_nDots = 0;
    /// Status text without dots.
    QString m_strStatus;
    /// The status line's font as the design sets it.
    QFont m_statusFont;
    /// Text appended per dot (string 148).
    QString m_strDot;
};
