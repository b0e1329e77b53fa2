#pragma once

#include <QColor>
#include <QDialog>
#include <QRect>

#include "controls/dialog_units.h"
#include "controls/image_static.h"

/// The base of every window of the wizard: the frame, the four pages and the log dialog. It
/// paints a GIF background, an optional white panel with a one-pixel border and an optional
/// two-pixel rule under its child controls; it moves itself once when initialised; and Enter and
/// Escape never close it or press a button.
///
/// Threads: user-interface thread only; workers of the pages post events to their page.
/// Geometry of the template is in dialog units, converted by CDialogUnits; panel, rule and
/// background position are in pixels.
class CMyDialog : public QDialog {
    Q_OBJECT
public:
    /// The height of a caption button (the platform's SM_CYSIZE) that the repositioning
    /// subtracts.
    static constexpr int kCaptionButtonHeight = 18;

    /// `templateId` names the window's template: 131 to 134 are pages of 312 x 174 units,
    /// 102 (the frame) and 170 (the log dialog) windows of 307 x 267 units.
    explicit CMyDialog(int templateId, QWidget* parent = nullptr);
    ~CMyDialog() override;
    CMyDialog(const CMyDialog&) = delete;
    CMyDialog& operator=(const CMyDialog&) = delete;

    /// Creates the window's content once: runs OnInitDialog. Later calls do nothing.
    bool Create();
    bool IsCreated() const { return m_bCreated; }

    int GetTemplateId() const { return m_nTemplateId; }
    /// A template rectangle in dialog units, in pixels.
    QRect MapDialogRect(int x, int y, int width, int height) const;
    const CDialogUnits& GetDialogUnits() const { return m_units; }
    /// The background picture, if one is loaded.
    const CImageStatic& GetBackground() const { return m_imgBackground; }

    /// Redraws `child`'s rectangle of this window at once (background and panel included), after
    /// its picture, text or colour changed.
    void RedrawControl(QWidget* child);

protected:
    /// The window's initialisation: repositions the window; derived classes call it first and
    /// then load their pictures and texts.
    virtual bool OnInitDialog();

    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    /// Holds the background picture; never shown as a control.
    CImageStatic m_imgBackground;
    int m_nFrameX = -1;
    int m_nFrameY = -1;
    int m_nFrameWidth = -1;
    int m_nFrameHeight = -1;
    QColor m_crFrameFill{255, 255, 255};
    QColor m_crFrameBorder{154, 178, 223};
    int m_nRuleX = -1;
    int m_nRuleY = -1;
    int m_nRuleLength = -1;
    QColor m_crRule{0, 0, 0};
    bool m_bReposition = true;
    int m_nBackgroundX = 0;
    int m_nBackgroundY = 0;

private:
    int m_nTemplateId;
    CDialogUnits m_units;
    bool m_bCreated = false;
};
