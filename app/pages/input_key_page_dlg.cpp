#include "pages/input_key_page_dlg.h"

#include <QColor>
#include <QFocusEvent>
#include <fstream>
#include <iterator>

#include "controls/font_edit.h"
#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "pages/page_text.h"
#include "pages/wizard_host.h"
#include "platform/code_page.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;

namespace {

constexpr int kTemplateId = 133;
const char* const kTermsFile = "termsofuse.txt";

}  // namespace

CInputKeyPageDlg::CInputKeyPageDlg(CWizardHost& host, QWidget* parent)
    : CMyDialog(kTemplateId, parent),
      m_host(host),
      m_txtTitle(new CMyTextCtrl(this)),
      m_imgPcMark(new CImageStatic(this)),
      m_txtPcLabel(new CMyTextCtrl(this)),
      m_txtPcStatus(new CMyTextCtrl(this)),
      m_txtMessage(new CMyTextCtrl(this)),
      m_txtCodeLabel(new CMyTextCtrl(this)),
      m_txtAgree(nullptr),
      m_txtTerms(nullptr) {
    // Created in the template's order, so Tab runs from the first box to the seventh.
    for (CFontEdit*& box : m_boxes) box = new CFontEdit(this);
    m_txtAgree = new CMyTextCtrl(this);
    m_txtTerms = new CMyTextCtrl(this);
    // The page templates are child windows without a caption, shown inside the wizard frame.
    setWindowFlags(Qt::Widget);
    m_nFrameX = 12;
    m_nFrameY = 34;
    m_nFrameWidth = 470;
    m_nFrameHeight = 36;
    m_nRuleX = 6;
    m_nRuleY = 28;
    m_nRuleLength = 480;
}

CInputKeyPageDlg::~CInputKeyPageDlg() = default;

bool CInputKeyPageDlg::OnInitDialog() {
    CMyDialog::OnInitDialog();
    m_imgBackground.LoadGif(165);
    m_imgPcMark->LoadGif(152);

    m_txtTitle->setGeometry(MapDialogRect(6, 4, 154, 12));
    m_imgPcMark->setGeometry(MapDialogRect(151, 27, 13, 13));
    m_txtPcLabel->setGeometry(MapDialogRect(34, 27, 81, 18));
    m_txtPcStatus->setGeometry(MapDialogRect(178, 27, 81, 18));
    // As wide as the panel, on one line: the red line of a rejected code is longer than the
    // template's 249 units in the substitute font, and its wrapped end fell behind the boxes.
    m_txtMessage->setGeometry(MapDialogRect(5, 49, 276, 23));
    m_txtMessage->setLineWrapMode(QTextEdit::NoWrap);
    m_txtCodeLabel->setGeometry(MapDialogRect(9, 74, 61, 22));
    m_txtAgree->setGeometry(MapDialogRect(5, 100, 121, 11));
    m_txtTerms->setGeometry(MapDialogRect(6, 112, 270, 57));

    CPageText::SetText(m_txtTitle, LoadQString(182));
    CPageText::SetText(m_txtPcLabel, LoadQString(129));
    CPageText::SetText(m_txtPcStatus, LoadQString(119));
    CPageText::SetText(m_txtMessage, LoadQString(137));
    CPageText::SetText(m_txtCodeLabel, LoadQString(138));
    CPageText::SetText(m_txtAgree, LoadQString(126));
    m_txtTitle->SetTextFont(QString(), 104, 700, 1);
    m_txtPcLabel->SetTextFont(QString(), 96, 700, 1);
    m_txtMessage->SetTextFont(QString(), 116, 700, 1);
    m_txtCodeLabel->SetTextFont(QString(), 104, 700, 1);
    m_txtAgree->SetTextFont(QString(), 104, 700, 1);
    m_txtTerms->SetTextFont(QString(), 96, 400, 1);
    m_txtTerms->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_txtTerms->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_txtTerms->setFocusPolicy(Qt::StrongFocus);

    for (int i = 0; i < kDigits; ++i) {
        CFontEdit* box = m_boxes[static_cast<std::size_t>(i)];
        box->setGeometry(MapDialogRect(68 + 30 * i, 63, 28, 30));
        box->setAlignment(Qt::AlignCenter);
        box->InitDigitFont();
        box->installEventFilter(this);
        // textChanged, like EN_CHANGE, also follows the page's own corrections of the text.
        connect(box, &QLineEdit::textChanged, this, [this, i] { OnBoxChanged(i); });
    }
    LoadTermsOfUse();
    return true;
}

void CInputKeyPageDlg::LoadTermsOfUse() {
    std::ifstream file(kTermsFile, std::ios::binary);
    if (!file) {
        CPageText::SetText(m_txtTerms, LoadQString(127));
        return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const std::string text = Vireo::Platform::Cp932ToUtf8(bytes);
    m_txtTerms->setPlainText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

std::string CInputKeyPageDlg::GetAccessCode() const {
    std::string code;
    for (const CFontEdit* box : m_boxes) code += box->text().toStdString();
    return code;
}

void CInputKeyPageDlg::ShowInvalidCodeMessage() {
    CPageText::SetText(m_txtMessage, LoadQString(121));
    m_txtMessage->SetRichTextColor(QColor(255, 0, 0));
    RedrawControl(m_txtMessage);
}

QString CInputKeyPageDlg::FilterDigitText(const QString& text) {
    if (text.isEmpty()) return text;
    const char16_t first = text.at(0).unicode();
    if (first >= u'０' && first <= u'９') return QString(QChar(u'0' + (first - u'０')));
    if (first >= u'0' && first <= u'9') return QString(QChar(first));
    return QString();
}

void CInputKeyPageDlg::FilterDigitBox(int index) {
    CFontEdit* box = m_boxes[static_cast<std::size_t>(index)];
    const QString text = box->text();
    const QString filtered = FilterDigitText(text);
    // Changing the text raises textChanged again; that pass finds nothing to change.
    if (filtered != text) box->setText(filtered);
}

void CInputKeyPageDlg::UpdateNextButton() {
    bool complete = true;
    for (const CFontEdit* box : m_boxes) {
        if (box->text().isEmpty()) {
            complete = false;
            break;
        }
    }
    m_host.EnableNextButton(complete);
}

void CInputKeyPageDlg::OnBoxChanged(int index) {
    FilterDigitBox(index);
    UpdateNextButton();
    CFontEdit* box = m_boxes[static_cast<std::size_t>(index)];
    if (box->text().size() != 1) return;
    RedrawControl(box);
    if (index + 1 < kDigits)
        m_boxes[static_cast<std::size_t>(index + 1)]->setFocus(Qt::TabFocusReason);
    else
        m_host.FocusNextButton();
}

bool CInputKeyPageDlg::eventFilter(QObject* watched, QEvent* event) {
    for (CFontEdit* box : m_boxes) {
        if (watched != box) continue;
        if (event->type() == QEvent::FocusIn) {
            // Let the box take the focus its own way (which selects all on Tab), then put the
            // caret before the digit with nothing selected, so a typed digit replaces it.
            static_cast<QObject*>(box)->event(event);
            box->deselect();
            box->setCursorPosition(0);
            RedrawControl(box);
            return true;
        }
        if (event->type() == QEvent::FocusOut) RedrawControl(box);
        break;
    }
    return CMyDialog::eventFilter(watched, event);
}
