/*
 * Reads the settings out as one JSON object and stores those a page sends. A POST goes through two
 * stages: OptionsBody reads every member, checking type, range and the setting's table, and notes
 * any refusal in one flag; only when that flag is clear does SettingWriter call the core's setters
 * in a fixed order. A member that is absent passes between the stages as an empty value, which the
 * writer skips.
 */
#include "httpd/SettingsRoutes.h"

#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <limits>
#include <optional>

#include "base/TraceDebug.h"
#include "core/CoreResult.h"
#include "core/NorixCore.h"
#include "core/SettingOptions.h"
#include "core/SettingsTable.h"
#include "httpd/JsonBody.h"

namespace {

// -1 (or an empty text) marks a setting the page did not give.
constexpr qint64 kAbsent = -1;

// The members of a POST options body, each read as its setter takes it. A member given with
// another JSON type, a number that is not whole or lies outside the setter's type, or a value
// the setting's table refuses makes the whole body refused, before anything is stored: the
// page is never told that a value it sent was taken when it was not.
class OptionsBody {
public:
    explicit OptionsBody(QJsonObject body) : body_(std::move(body)) {}

    // Ask only after the last member was read. The readers return the same empty value for an
    // absent and a refused member, so this flag is the one thing that tells them apart.
    bool refused() const { return refused_; }

    std::optional<qint32> Int(const char* name, const Setting<qint32>& setting) {
        const std::optional<qint64> number = Whole(name);
        if (!number) return std::nullopt;
        // The range is tested before the cast: 4294967301 would narrow to 5 and could then pass
        // the table's check.
        if (*number < std::numeric_limits<qint32>::min() ||
            *number > std::numeric_limits<qint32>::max()) {
            return Refuse<qint32>();
        }
        return Checked(setting, static_cast<qint32>(*number));
    }
    // Sizes and rates: whole numbers from 0 below 2^63, as the page and the kit hold them.
    std::optional<quint64> Unsigned64(const char* name, const Setting<quint64>& setting) {
        const std::optional<qint64> number = Whole(name);
        if (!number) return std::nullopt;
        // Whole has already turned -1 into absent, so this catches -2 and below, which the cast
        // would turn into huge values.
        if (*number < 0) return Refuse<quint64>();
        return Checked(setting, static_cast<quint64>(*number));
    }
    std::optional<bool> Bool(const char* name) {
        const QJsonValue value = body_.value(QLatin1String(name));
        if (value.isUndefined()) return std::nullopt;
        // A JSON null is not undefined, so it is refused, as are 0 and 1; leaving the member out
        // is the only way to skip it.
        if (!value.isBool()) return Refuse<bool>();
        return value.toBool();
    }
    // An empty text counts as absent.
    QString Text(const char* name, const Setting<QString>& setting) {
        const QJsonValue value = body_.value(QLatin1String(name));
        if (value.isUndefined() || (value.isString() && value.toString().isEmpty())) return {};
        // Refuse yields nothing, so the text is empty just as for an absent member; the refusal
        // travels in the flag.
        if (!value.isString()) return Refuse<QString>().value_or(QString());
        return Checked(setting, value.toString()).value_or(QString());
    }

private:
    // A whole number that a signed 64-bit integer holds; absent for -1 and for a missing
    // member, refused for anything else.
    std::optional<qint64> Whole(const char* name) {
        // 3 and 3.0 give 3, -1 gives absent, while 3.5, the text "3" and null are refused.
        const QJsonValue value = body_.value(QLatin1String(name));
        if (value.isUndefined()) return std::nullopt;
        const double number = value.toDouble();
        const bool whole = value.isDouble() && std::isfinite(number) &&
                           std::trunc(number) == number && number >= -9223372036854775808.0 &&
                           number < 9223372036854775808.0;
        if (!whole) return Refuse<qint64>();
        const auto integer = static_cast<qint64>(number);
        if (integer == kAbsent) return std::nullopt;
        return integer;
    }
    template <typename Value>
    std::optional<Value> Checked(const Setting<Value>& setting, const Value& value) {
        if (!accepted(setting, value)) return Refuse<Value>();
        return value;
    }
    template <typename Value>
    std::optional<Value> Refuse() {
        // Stays set for the whole body: a later good member does not clear it.
        refused_ = true;
        return std::nullopt;
    }

    const QJsonObject body_;
    bool refused_ = false;
};

// Applies each given setting through its setter, keeping the last code.
class SettingWriter {
public:
    explicit SettingWriter(NorixCore& core) : core_(core) {}

    // Value is deduced from both arguments, so a setter whose type differs from the value read
    // does not compile.
    template <typename Value>
    void Apply(const std::optional<Value>& value, int (NorixCore::*setter)(Value)) {
        if (value) result_ = (core_.*setter)(*value);
    }
    // Empty means not given, so a page cannot clear a text setting this way.
    void Apply(const QString& text, int (NorixCore::*setter)(const QString&)) {
        if (!text.isEmpty()) result_ = (core_.*setter)(text);
    }
    // Mode and time share one setter, so they are applied together: mode 0 with a time calls
    // SetUploadPlan with 2 and that time, mode 1 alone calls it with 1 and an empty time.
    void ApplyUploadPlan(const std::optional<int>& mode, const QString& time) {
        // A plan time means a timed plan, whatever mode was given with it.
        if (!time.isEmpty()) {
            result_ = core_.SetUploadPlan(2, time);
        } else if (mode) {
            result_ = core_.SetUploadPlan(*mode, QString());
        }
    }
    // Stays 0 when no setter ran, so an empty object is answered with success.
    int result() const { return result_; }

private:
    NorixCore& core_;
    int result_ = 0;
};

}  // namespace

ApiReply HandleGetOptions(const ApiContext& context, const connection_info_struct&) {
    SettingOptions options;
    const int error = context.core->GetAllSettings(options);
    // QJsonValue has no unsigned 64-bit form, hence the casts; values the POST route accepts lie
    // below 2^63 and keep their sign.
    return JsonReply(QJsonObject{
        {"error", error},
        {"logLevel", options.LogLevel},
        {"downloadDir", options.DownloadDir},
        {"subDirAccount", options.subDirAccount},
        {"subDirSender", options.subDirSender},
        {"subDirWorkspace", options.subDirWorkspace},
        {"maxUploadBitrate", static_cast<qint64>(options.MaxUploadBitrate)},
        {"maxDownloadBitrate", static_cast<qint64>(options.MaxDownloadBitrate)},
        {"smallFileUnit", static_cast<qint64>(options.SmallFileUnit)},
        {"mergeFileUnit", static_cast<qint64>(options.MergeFileUnit)},
        {"maxUploadConcurrentNum", options.MaxUploadConcurrentNum},
        {"maxDownloadConcurrentNum", options.MaxDownloadConcurrentNum},
        {"encryptionType", options.EncryptionType},
        {"mtuSize", options.MtuSize},
        {"treatSmallFileType", options.TreatSmallFileType},
        {"digestMethod", options.DigestMethod},
        {"zeltBackendType", options.ZeltBackendType},
        {"language", options.Language},
        {"uploadPlanMode", options.UploadPlanMode},
        {"downloadPlanMode", options.DownloadPlanMode},
        {"uploadPlanTime", options.UploadPlanTime},
    });
}

namespace {

// The settings `object` gives, all or none.
ApiReply SetOptions(NorixCore& core, const QJsonObject& object) {
    // Each member is read even after one was refused; nothing is stored while reading, so the
    // order of these reads does not matter.
    OptionsBody body(object);
    const auto logLevel = body.Int("logLevel", settings::kLogLevel);
    const QString downloadDir = body.Text("downloadDir", settings::kDownloadDir);
    const auto subDirAccount = body.Bool("subDirAccount");
    const auto subDirSender = body.Bool("subDirSender");
    const auto subDirWorkspace = body.Bool("subDirWorkspace");
    const auto maxUploadBitrate = body.Unsigned64("maxUploadBitrate", settings::kMaxUploadBitrate);
    const auto maxDownloadBitrate =
        body.Unsigned64("maxDownloadBitrate", settings::kMaxDownloadBitrate);
    const auto smallFileUnit = body.Unsigned64("smallFileUnit", settings::kSmallFileUnit);
    const auto mergeFileUnit = body.Unsigned64("mergeFileUnit", settings::kMergeFileUnit);
    const auto maxUploadConcurrentNum =
        body.Int("maxUploadConcurrentNum", settings::kMaxUploadConcurrentNum);
    const auto maxDownloadConcurrentNum =
        body.Int("maxDownloadConcurrentNum", settings::kMaxDownloadConcurrentNum);
    const auto encryptionType = body.Int("encryptionType", settings::kEncryptionType);
    const auto mtuSize = body.Int("mtuSize", settings::kMtuSize);
    const auto treatSmallFileType = body.Int("treatSmallFileType", settings::kTreatSmallFileType);
    const auto digestMethod = body.Int("digestMethod", settings::kDigestMethod);
    const auto zeltBackendType = body.Int("zeltBackendType", settings::kZeltBackendType);
    const auto language = body.Int("language", settings::kLanguage);
    const auto uploadPlanMode = body.Int("uploadPlanMode", settings::kUploadPlanMode);
    const QString uploadPlanTime = body.Text("uploadPlanTime", settings::kUploadPlanTime);
    const auto downloadPlanMode = body.Int("downloadPlanMode", settings::kDownloadPlanMode);
    // Every setter call must stay below this return, else a refused body would leave part of its
    // settings stored.
    if (body.refused()) return ErrorReply(CORE_OUT_OF_RANGE);
    if (treatSmallFileType) {
        TraceDebug("treatSmallFileType " + QString::number(*treatSmallFileType));
    }

    // Every value was taken: the setters run in the table's order, the last one answers.
    SettingWriter writer(core);
    writer.Apply(logLevel, &NorixCore::SetLogLevel);
    writer.Apply(downloadDir, &NorixCore::SetDownloadDir);
    writer.Apply(subDirAccount, &NorixCore::SetIsSubDirAccount);
    writer.Apply(subDirSender, &NorixCore::SetIsSubDirSender);
    writer.Apply(subDirWorkspace, &NorixCore::SetIsSubDirWorkspace);
    writer.Apply(maxUploadBitrate, &NorixCore::SetMaxUploadBitrate);
    writer.Apply(maxDownloadBitrate, &NorixCore::SetMaxDownloadBitrate);
    writer.Apply(smallFileUnit, &NorixCore::SetSmallFileUnit);
    writer.Apply(mergeFileUnit, &NorixCore::SetMergeFileUnit);
    writer.Apply(maxUploadConcurrentNum, &NorixCore::SetMaxUploadConcurrentNum);
    writer.Apply(maxDownloadConcurrentNum, &NorixCore::SetMaxDownloadConcurrentNum);
    writer.Apply(encryptionType, &NorixCore::SetEncryptionType);
    writer.Apply(mtuSize, &NorixCore::SetMtuSize);
    writer.Apply(treatSmallFileType, &NorixCore::SetTreatSmallFileType);
    writer.Apply(digestMethod, &NorixCore::SetDigestMethod);
    writer.Apply(zeltBackendType, &NorixCore::SetZeltBackendType);
    writer.Apply(language, &NorixCore::SetLanguage);
    // The mode was checked while reading, so one the table refuses rejects the body even when a
    // time would override it.
    writer.ApplyUploadPlan(uploadPlanMode, uploadPlanTime);
    writer.Apply(downloadPlanMode, &NorixCore::SetDownloadPlan);
    return ErrorReply(writer.result());
}

}  // namespace

// Dereferences the core, so the context must hold one.
ApiReply HandleSetOptions(const ApiContext& context, const connection_info_struct& request) {
    return WithObjectBody(
        request, [&](const QJsonObject& object) { return SetOptions(*context.core, object); });
}

// Both rows share a path but differ in method, so neither replaces the other in the table.
std::vector<Route> SettingsRoutes() {
    return {
        {HttpMethod::Get, "/norix/local/v1/options", kGuardBusy | kGuardKey, &HandleGetOptions},
        {HttpMethod::Post, "/norix/local/v1/options", kGuardBusy | kGuardKey, &HandleSetOptions},
    };
}
