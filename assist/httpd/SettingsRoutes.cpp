#include "httpd/SettingsRoutes.h"

#include <QJsonObject>
#include <optional>

#include "core/NorixCore.h"
#include "core/SettingOptions.h"
#include "base/TraceDebug.h"
#include "httpd/JsonBody.h"

namespace {

// -1 (or an empty text) marks a setting the page did not give.
constexpr int kAbsent = -1;

std::optional<int> GivenInt(const QJsonObject& body, const char* name) {
    const int value = JsonInt(body, name, kAbsent);
    if (value == kAbsent) return std::nullopt;
    return value;
}

std::optional<unsigned long long> GivenUnsigned64(const QJsonObject& body, const char* name) {
    const qint64 value = JsonInt64(body, name, kAbsent);
    if (value == kAbsent) return std::nullopt;
    return static_cast<unsigned long long>(value);
}

std::optional<bool> GivenBool(const QJsonObject& body, const char* name) {
    const QJsonValue value = body.value(QLatin1String(name));
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
}

// Applies each given setting through its setter, keeping the last code.
class SettingWriter {
public:
    explicit SettingWriter(NorixCore& core) : core_(core) {}

    template <typename Value>
    void Apply(const std::optional<Value>& value, int (NorixCore::*setter)(Value)) {
        if (value) result_ = (core_.*setter)(*value);
    }
    void Apply(const QString& text, int (NorixCore::*setter)(const QString&)) {
        if (!text.isEmpty()) result_ = (core_.*setter)(text);
    }
    void ApplyUploadPlan(const std::optional<int>& mode, const QString& time) {
        // A plan time means a timed plan, whatever mode was given with it.
        if (!time.isEmpty()) {
            result_ = core_.SetUploadPlan(2, time);
        } else if (mode) {
            result_ = core_.SetUploadPlan(*mode, QString());
        }
    }
    int result() const { return result_; }

private:
    NorixCore& core_;
    int result_ = 0;
};

}  // namespace

ApiReply HandleGetOptions(const ApiContext& context, const connection_info_struct&) {
    SettingOptions options;
    const int error = context.core->GetAllSettings(options);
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

ApiReply HandleSetOptions(const ApiContext& context, const connection_info_struct& request) {
    const QJsonObject body = ReadJsonObject(request.request_body);
    const std::optional<int> treatSmallFileType = GivenInt(body, "treatSmallFileType");
    if (treatSmallFileType) {
        TraceDebug("treatSmallFileType " + QString::number(*treatSmallFileType));
    }

    SettingWriter writer(*context.core);
    writer.Apply(GivenInt(body, "logLevel"), &NorixCore::SetLogLevel);
    writer.Apply(JsonString(body, "downloadDir"), &NorixCore::SetDownloadDir);
    writer.Apply(GivenBool(body, "subDirAccount"), &NorixCore::SetIsSubDirAccount);
    writer.Apply(GivenBool(body, "subDirSender"), &NorixCore::SetIsSubDirSender);
    writer.Apply(GivenBool(body, "subDirWorkspace"), &NorixCore::SetIsSubDirWorkspace);
    writer.Apply(GivenUnsigned64(body, "maxUploadBitrate"), &NorixCore::SetMaxUploadBitrate);
    writer.Apply(GivenUnsigned64(body, "maxDownloadBitrate"), &NorixCore::SetMaxDownloadBitrate);
    writer.Apply(GivenUnsigned64(body, "smallFileUnit"), &NorixCore::SetSmallFileUnit);
    writer.Apply(GivenUnsigned64(body, "mergeFileUnit"), &NorixCore::SetMergeFileUnit);
    writer.Apply(GivenInt(body, "maxUploadConcurrentNum"), &NorixCore::SetMaxUploadConcurrentNum);
    writer.Apply(GivenInt(body, "maxDownloadConcurrentNum"),
                 &NorixCore::SetMaxDownloadConcurrentNum);
    writer.Apply(GivenInt(body, "encryptionType"), &NorixCore::SetEncryptionType);
    writer.Apply(GivenInt(body, "mtuSize"), &NorixCore::SetMtuSize);
    writer.Apply(treatSmallFileType, &NorixCore::SetTreatSmallFileType);
    writer.Apply(GivenInt(body, "digestMethod"), &NorixCore::SetDigestMethod);
    writer.Apply(GivenInt(body, "zeltBackendType"), &NorixCore::SetZeltBackendType);
    writer.Apply(GivenInt(body, "language"), &NorixCore::SetLanguage);
    writer.ApplyUploadPlan(GivenInt(body, "uploadPlanMode"), JsonString(body, "uploadPlanTime"));
    writer.Apply(GivenInt(body, "downloadPlanMode"), &NorixCore::SetDownloadPlan);
    return ErrorReply(writer.result());
}

std::vector<Route> SettingsRoutes() {
    return {
        {HttpMethod::Get, "/norix/local/v1/options", kGuardBusy | kGuardKey, &HandleGetOptions},
        {HttpMethod::Post, "/norix/local/v1/options", kGuardBusy | kGuardKey, &HandleSetOptions},
    };
}
