#pragma once

#include <QString>
#include <array>
#include <string>

#include "pages/my_dialog.h"

class CFontEdit;
class CImageStatic;
class CMyTextCtrl;
class CWizardHost;

/// The page where the customer reads the terms of use and types the seven-digit access code
/// that the operator reads out. Each box holds exactly one half-width digit; full-width digits
/// become half-width, anything else leaves the box empty. The wizard's Next button is enabled
/// only while all seven boxes are filled. The boxes are the page's only access-code state.
///
/// Threads: user-interface thread only.
class CInputKeyPageDlg final : public CMyDialog {
    Q_OBJECT
public:
    static constexpr int kDigits = 7;

    CInputKeyPageDlg(CWizardHost& host, QWidget* parent = nullptr);
    ~CInputKeyPageDlg() override;

    /// The seven boxes' texts joined, first box first.
    std::string GetAccessCode() const;
    /// Turns the operator line into the red "wrong access code" line; the boxes keep their digits.
    void ShowInvalidCodeMessage();

    /// Box `index` (0 = first digit, control 1054, to 6 = seventh, control 1048).
    CFontEdit* GetDigitBox(int index) const { return m_boxes[static_cast<std::size_t>(index)]; }
    /// The terms of use control.
    CMyTextCtrl* GetTermsControl() const { return m_txtTerms; }
    /// The operator line (control 1067).
    CMyTextCtrl* GetMessageControl() const { return m_txtMessage; }

    /// What a box keeps of `text`: the first character as a half-width digit when it is a
    /// half-width or full-width digit, otherwise nothing.
    static QString FilterDigitText(const QString& text);

protected:
    bool OnInitDialog() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnBoxChanged(int index);
    void FilterDigitBox(int index);
    void UpdateNextButton();
    void LoadTermsOfUse();

    CWizardHost& m_host;
    CMyTextCtrl* m_txtTitle;
    CImageStatic* m_imgPcMark;
    CMyTextCtrl* m_txtPcLabel;
    CMyTextCtrl* m_txtPcStatus;
    CMyTextCtrl* m_txtMessage;
    CMyTextCtrl* m_txtCodeLabel;
    std::array<CFontEdit*, kDigits> m_boxes{};
    CMyTextCtrl* m_txtAgree;
    CMyTextCtrl* m_txtTerms;
};
