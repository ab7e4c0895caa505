// Building and parsing a CloudTokenRspBody through the record jobs, against the same work
// written directly on cJSON (members in the same order, strings copied into a pool).
#include <benchmark/benchmark.h>

#include <apr_strings.h>

#include <gravel/edge_base.h>
#include <gravel/edge_http_connections.h>
#include <gravel/edge_json.h>

#include "gravel_test_support.hpp"

namespace {

const char *const kKeys[] = {"access_key", "secret_key", "auth_token",   "region",
                             "expires_at", "token",      "kelp_address", "dock_api_address"};

const CloudTokenRspBody kRecord = {nullptr,
                                   "AKIAEXAMPLE0123456789",
                                   "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                   "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJub2RlIn0.c2lnbmF0dXJl",
                                   "eu-central-1",
                                   "2030-01-01T00:00:00Z",
                                   "0123456789abcdef0123456789abcdef",
                                   "kelp.example.invalid:443",
                                   "dock.example.invalid:8443"};

// The base runtime on a scratch work dir, and a pool cleared after every iteration.
class Runtime {
public:
    Runtime() {
        ok_ = edge_base_init(work_.path().c_str(), "bench") == EDGE_OK;
        pool_ = ok_ ? edge_base_memory_pool_create(nullptr) : nullptr;
    }
    ~Runtime() {
        if (ok_) edge_base_destroy();
    }
    bool ok() const { return pool_ != nullptr; }
    apr_pool_t *pool() const { return pool_; }

private:
    gravel::test::WorkDir work_;
    bool ok_ = false;
    apr_pool_t *pool_ = nullptr;
};

std::string record_text() {
    Runtime rt;
    char *text = nullptr;
    edge_json_struct_to_str(&kRecord, &text, rt.pool(), edge_json_setCloudTokenRspBody_job);
    return text == nullptr ? std::string() : std::string(text);
}

void BM_CloudTokenBuild_RecordJobs(benchmark::State &state) {
    Runtime rt;
    if (!rt.ok()) return state.SkipWithError("edge_base_init failed");
    for (auto _ : state) {
        char *text = nullptr;
        edge_json_struct_to_str(&kRecord, &text, rt.pool(), edge_json_setCloudTokenRspBody_job);
        benchmark::DoNotOptimize(text);
        edge_base_memory_pool_clear(rt.pool());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudTokenBuild_RecordJobs);

void BM_CloudTokenBuild_CjsonDirect(benchmark::State &state) {
    Runtime rt;
    if (!rt.ok()) return state.SkipWithError("edge_base_init failed");
    const char *const values[] = {kRecord.access_key,   kRecord.secret_key,      kRecord.auth_token,
                                  kRecord.region,       kRecord.expires_at,      kRecord.token,
                                  kRecord.kelp_address, kRecord.dock_api_address};
    for (auto _ : state) {
        cJSON *root = cJSON_CreateObject();
        for (size_t i = 0; i < 8; ++i) cJSON_AddStringToObject(root, kKeys[i], values[i]);
        char *printed = cJSON_PrintUnformatted(root);
        char *text = apr_pstrdup(rt.pool(), printed);
        cJSON_free(printed);
        cJSON_Delete(root);
        benchmark::DoNotOptimize(text);
        edge_base_memory_pool_clear(rt.pool());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudTokenBuild_CjsonDirect);

void BM_CloudTokenParse_RecordJobs(benchmark::State &state) {
    const std::string text = record_text();
    Runtime rt;
    if (!rt.ok() || text.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        CloudTokenRspBody rsp{};
        if (edge_json_str_to_struct(&rsp, text.c_str(), rt.pool(), edge_json_getCloudTokenRspBody_job) != EDGE_OK) {
            return state.SkipWithError("parse failed");
        }
        benchmark::DoNotOptimize(rsp);
        edge_base_memory_pool_clear(rt.pool());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudTokenParse_RecordJobs);

// The same reading without the jobs' checks of UTF-8 and of every member's presence.
void BM_CloudTokenParse_CjsonDirect(benchmark::State &state) {
    const std::string text = record_text();
    Runtime rt;
    if (!rt.ok() || text.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        const char *fields[8] = {};
        cJSON *root = cJSON_Parse(text.c_str());
        for (size_t i = 0; i < 8; ++i) {
            const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, kKeys[i]);
            if (cJSON_IsString(m)) fields[i] = apr_pstrdup(rt.pool(), m->valuestring);
        }
        cJSON_Delete(root);
        benchmark::DoNotOptimize(fields);
        edge_base_memory_pool_clear(rt.pool());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudTokenParse_CjsonDirect);

}  // namespace
