/*
 * Turns a "KEY=VALUE" or "KEY!=VALUE" argument into a condition on one top-level member of a JSON
 * object. Parse splits the text once, ValueText writes any JSON value as text, and Holds compares
 * that text with VALUE.
 */
#include "describe_condition.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <utility>

namespace Vireo::Test {

CDescribeCondition::CDescribeCondition(std::string key, std::string value, bool negated)
    : m_key(std::move(key)), m_value(std::move(value)), m_negated(negated) {}

std::optional<CDescribeCondition> CDescribeCondition::Parse(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // Splits at the first '=', so "title=a=b" gives key "title" and value "a=b"; a '!' just before
    // it negates the test, and "!=x" leaves an empty key and is rejected.
    const bool negated = eq > 0 && text[eq - 1] == '!';
    std::string key = text.substr(0, negated ? eq - 1 : eq);
    if (key.empty()) return std::nullopt;
    return CDescribeCondition(std::move(key), text.substr(eq + 1), negated);
}

std::string CDescribeCondition::ValueText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool() ? "true" : "false";
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // Whole numbers below 1e15 print without a fraction, so 3 gives "3" and "count=3.0"
            // does not match; other numbers use 17 significant digits, where 0.5 gives "0.5".
            if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(std::int64_t(d));
            return QString::number(d, 'g', 17).toStdString();
        }
        case QJsonValue::String:
            return value.toString().toStdString();
        case QJsonValue::Array:
            return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
        case QJsonValue::Object:
            return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
        case QJsonValue::Null:
            return "null";
        case QJsonValue::Undefined:
            break;
    }
    return {};
}

bool CDescribeCondition::Holds(const QJsonObject& description) const {
    const auto it = description.constFind(QString::fromStdString(m_key));
    // A member the wizard does not describe satisfies neither form: "page!=inputkey" must not
    // pass just because the description is not the expected one.
    if (it == description.constEnd()) return false;
    // Comparing with m_negated flips the result only for the "!=" form.
    return (ValueText(*it) == m_value) != m_negated;
}

}  // namespace Vireo::Test
