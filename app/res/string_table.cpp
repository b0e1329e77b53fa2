/*
 * Maps string numbers to fixed UTF-8 texts held in a static map that is built on first use, with
 * one number produced by code instead of the map. LoadString checks that number first and then
 * looks the rest up, giving an empty string for any number the map lacks; LoadQString converts the
 * same result for widgets.
 */
#include "string_table.h"

#include <QString>
#include <map>

namespace Vireo::Res {

namespace {

// Number -> UTF-8 text. "\n" is the line break of a string resource. The texts are the
// program's own and are shown as they stand.
const std::map<unsigned, const char*>& Table() {
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // and lives until the program exits. Entries holding %1 leave a slot for the caller to fill.
    static const std::map<unsigned, const char*> table{
        {103, "初期化処理失敗：ソケットライブラリ初期化失敗"},
        {105, "Vireo Touch の利用規約をお読みください"},
        {106, "お客様のパソコンの環境チェックをします"},
        {109, "Vireo Touch のネットワークに接続します"},
        {111, "画面の共有処理を行っております"},
        {116, "画面の共有を終了しますか？"},
        {117, "Vireo Touch"},
        {118, "オペレーターとの画面共有は終了しました。Vireo Touch を終了します。"},
        {119, "問題ありません"},
        {120, "エラーが発生しました"},
        {121, "アクセスコードが間違っているようです。再度入力してください。"},
        {122, "チェック中..."},
        {126, "利用規約に同意してください。"},
        {128, "お客様のパソコン環境にてVireo Touch のソフトが正常に動作するかチェックをします。"},
        {129, "PC環境チェック"},
        {130, "接続環境チェック"},
        {131, "リモート環境チェック"},
        {132, "未チェック"},
        {133,
         "Vireo Touch でのサポートを受けるために、HVXコールセンター「Vireo "
         "Hotlines」まで、お宅の電話、もしくは携帯電話からお電話をおかけください。\nその際、Vireo "
         "Touch のソフトを起動中であることを電話でサポートオペレーターにお伝えください。"},
        {134, "Vireo Hotlines  エンジニアリングサポート"},
        {135, "%1"},
        {136, "携帯電話・PHSの方は%1 (有料)"},
        {137, "電話口のオペレーターがアクセスコードをお伝えします。"},
        {138, "アクセスコード"},
        {140,
         "お客様のパソコンをVireo Touch "
         "のネットワークに接続させています。\n\nしばらくお待ちください。"},
        {141, "状態 ："},
        {142, "接続処理中"},
        {144, "お客様のパソコン画面をオペレーターと共有させています。\n\nしばらくお待ちください。"},
        {145, "共有処理中"},
        {146,
         "共有に失敗しました。\nお客様のパソコン環境では、Vireo Touch "
         "のソフトが動作しません。\n\n問い合わせ事項がある方は、次の画面からVireo "
         "Hotlinesのオペレーターに電話をしてください。"},
        {147, "共有エラー"},
        {148, "・"},
        {149,
         "接続に失敗しました。\nお客様のパソコン環境では、Vireo Touch "
         "のソフトが動作しません。\n\n問い合わせ事項がある方は、次の画面からVireo "
         "Hotlinesのオペレーターに電話をしてください。"},
        {150, "接続エラー"},
        {151, "こちらのサポートに電話をお掛けください"},
        {152,
         "Vireo Touch "
         "が動作しないパソコン環境のため、こちらの電話サポートにて対応いたします。\n\n問い合わせ事"
         "項がある方は、Vireo Hotlinesのオペレーターに電話をしてください。"},
        {153, "ソフトウェアが更新されているかチェックしています"},
        {155, "通信が切断されました。Vireo Touch を終了します。"},
        {156, "オペレーターが画面共有を終了させました。Vireo Touch を終了します。"},
        {157, "初期化処理失敗：アップデートチェックスレッド起動失敗"},
        {158, "初期化処理失敗：子ダイアログ生成失敗"},
        {159, "初期化処理失敗：リッチテキストコントロール初期化失敗"},
        {160, "ネットワークとの接続に失敗しました"},
        {161, "システムエラー：サーバがダウンしています(%1)"},
        {162, "システムエラー：サーバの設定に不備があります(%1)"},
        {163, "このWindowsのバージョンでは、ご利用できません"},
        {164, "ネットワークとの接続に失敗しました(DNSエラー)"},
        {165, "パソコンのリソース不足です"},
        {166, "ネットワークとの接続に失敗しました(TCPエラー)"},
        {167, "システムエラー：サーバの設定に不備があります(SSL)"},
        {168, "他のプログラムでポートがすでに使用されています"},
        {169, "ファイアウォールにより、ポートがブロックされています"},
        {171, "ネットワークとの接続に失敗しました(QX接続)"},
        {173,
         "システム内でエラーが発生し、現在Vireo Touch "
         "を提供することができません。こちらの電話サポートにて対応いたします。\n\n問い合わせ事項が"
         "ある方は、Vireo Hotlinesのオペレーターに電話をしてください。"},
        {174, "システムエラー：現在システムは利用できません。"},
        {175, "画面の共有に失敗しました"},
        {176, "システムエラー：不明なエラーが発生しました"},
        {177,
         "※ "
         "チェック中にファイアウォールによる問合せがある場合は、すべて許可してください。詳しい設定"
         "方法については、「こちら」をご覧ください。"},
        {178, "更新チェック中"},
        {179, "更新チェックエラー"},
        {180,
         "更新チェックに失敗しました。\nお客様のパソコン環境では、Vireo Touch "
         "のソフトが動作しません。\n\n問い合わせ事項がある方は、次の画面からVireo "
         "Hotlinesのオペレーターに電話をしてください。"},
        {181,
         "Vireo Touch "
         "のソフトウェアが更新されているかチェックしています。\n\nしばらくお待ちください。"},
        {182, "動作環境チェック結果"},
    };
    return table;
}

// 127 stands in for the terms of use when "termsofuse.txt" cannot be read: 42 lines of "x",
// six lengths repeated seven times, so the reader sees at once that the real text is missing.
std::string TermsPlaceholder() {
    // Each pass of the outer loop appends these six line lengths, so seven passes give 42 lines.
    static const int kLengths[] = {28, 15, 32, 19, 40, 28};
    std::string text;
    for (int round = 0; round < 7; ++round) {
        for (int length : kLengths) {
            // A newline goes before every line but the first, so there is no trailing break. Lines
            // total 7 × (28+15+32+19+40+28) = 7 × 162 = 1134 characters, plus 41 breaks, for 1175.
            if (!text.empty()) text += '\n';
            text.append(static_cast<std::size_t>(length), 'x');
        }
    }
    // Built anew on every call; nothing is cached.
    return text;
}

}  // namespace

std::string LoadString(unsigned id) {
    // Checked before the table, so 127 needs no entry in it.
    if (id == 127) return TermsPlaceholder();
    const auto& table = Table();
    auto it = table.find(id);
    // Copies the text into a new std::string; an unknown number gives an empty one.
    return it == table.end() ? std::string() : std::string(it->second);
}

// fromStdString reads the bytes as UTF-8, which is how the table holds them; an unknown number
// becomes an empty QString.
QString LoadQString(unsigned id) { return QString::fromStdString(LoadString(id)); }

}  // namespace Vireo::Res
