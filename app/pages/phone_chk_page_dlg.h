#pragma once

#include <string>

#include "pages/my_dialog.h"

class CMyTextCtrl;

/// The page with the call centre's telephone numbers, shown when the wizard has stopped with an
/// error that the customer cannot overcome on the PC.
///
/// Threads: user-interface thread only.
class CPhoneChkPageDlg final : public CMyDialog {
    Q_OBJECT
public:
    explicit CPhoneChkPageDlg(QWidget* parent = nullptr);
    ~CPhoneChkPageDlg() override;

    /// Shows `number` as the landline line, in RGB(204, 0, 51).
    void SetSupportTel(const std::string& number);
    /// Shows `number` inside the mobile line pattern.
    void SetSupportMobileTel(const std::string& number);
    /// Explanation for a system-side failure (`systemError`) or for a PC that cannot run the
    /// program.
    void SetFallbackMessage(bool systemError);

    CMyTextCtrl* GetExplainControl() const { return m_txtExplain; }
    CMyTextCtrl* GetTelControl() const { return m_txtTel; }
    CMyTextCtrl* GetMobileTelControl() const { return m_txtMobile; }
    const std::string& GetSupportTel() const { return m_strSupportTel; }
    const std::string& GetSupportMobileTel() const { return m_strSupportMobileTel; }

protected:
    bool OnInitDialog() override;

private:
    CMyTextCtrl* m_txtExplain;
    CMyTextCtrl* m_txtTitle;
    CMyTextCtrl* m_txtTel;
    CMyTextCtrl* m_txtMobile;

    std::string m_strSupportTel;
    std::string m_strSupportMobileTel;
};
