#include <chrono>
#include <iostream>
#include <thread>

#include <imgui.h>

#include "shell/app.h"
#include "shell/app_state.h"
#include "shell/architecture_panel.h"

namespace {

const ImVec4 kCyan(0.0f, 1.0f, 1.0f, 1.0f);
constexpr ImGuiWindowFlags kMainWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                              ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                              ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_MenuBar;
constexpr float kSideColumnShare = 0.35f;
constexpr int32_t kDefaultHiddenSize = 512;

void BeginMainWindow() {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::Begin("Main", nullptr, kMainWindowFlags);
}

void DrawMenuBar(App& app) {
    if (!ImGui::BeginMenuBar()) return;
    DrawFileMenu(app);
    ImGui::EndMenuBar();
}

void DrawGraphColumn() {
    ImGui::BeginChild("Graph", ImVec2(0, 0), true);
    ImGui::TextColored(kCyan, "NODE GRAPH EDITOR");
    ImGui::Separator();
    NodeEditor::DrawGraph(ui.graph, ImGui::GetContentRegionAvail());
    ImGui::EndChild();
}

void DrawInfoColumn(App& app) {
    ImGui::BeginChild("Info", ImVec2(0, 0), true);
    if (ImGui::BeginTabBar("InfoTabs")) {
        if (ImGui::BeginTabItem("Architecture")) {
            DrawArchitectureTab(app);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Training")) {
            DrawTrainingTab(app);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Dataset")) {
            DrawDatasetTab(app);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::EndChild();
}

void DrawChatColumn(App& app) {
    ImGui::BeginChild("Chats", ImVec2(0, 0), true);
    DrawChatPanel(app);
    ImGui::EndChild();
}

}  // namespace

std::vector<LayerStructure_t> DefaultLayerList() {
    std::vector<LayerStructure_t> layers;
    layers.emplace_back(UI_CONTEXT * UI_EMBED, std::vector<int32_t>{});
    layers.emplace_back(kDefaultHiddenSize, std::vector<int32_t>{0});
    layers.emplace_back(UI_VOCAB, std::vector<int32_t>{1});
    layers[0].branch = -1;
    return layers;
}

void StartUp(App& app) {
    ui.layers = DefaultLayerList();
    NodeEditor::SyncFromConfigs(ui.graph, ui.layers);
    ui.chats.emplace_back(0, "Chat 1");
    const std::string problem = RebuildNetwork(app, ui.layers);
    if (!problem.empty()) std::cerr << "ERROR: Cannot build the default network: " << problem << "\n";
    LoadArchitectureAtStartUp(app);
    app.lastContext = UI_CONTEXT;
    app.lastEmbed = UI_EMBED;
    app.lastVocab = UI_VOCAB;
}

void DrawFrame(App& app) {
    CheckEditedGraph();
    BeginMainWindow();
    DrawMenuBar(app);
    DrawStatusLine();
    ImGui::Separator();

    const float width = ImGui::GetIO().DisplaySize.x;
    ImGui::Columns(3, "MainCols", true);
    ImGui::SetColumnWidth(0, kSideColumnShare * width);
    ImGui::SetColumnWidth(1, kSideColumnShare * width);
    DrawGraphColumn();
    ImGui::NextColumn();
    DrawInfoColumn(app);
    ImGui::NextColumn();
    DrawChatColumn(app);
    ImGui::Columns(1, nullptr, true);
    ImGui::End();
}

void WaitForWorkerThread() {
    while (ui.workerRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StartWorker(App& app, const std::function<void()>& prepare, WorkerTask task) {
    // The controls that start a worker show again just before the previous
    // thread clears its flag: wait for that clear, or it would land after
    // this start's set and let shutdown go ahead while the new thread runs.
    WaitForWorkerThread();
    prepare();
    ui.stop = false;
    ui.workerRunning = true;
    std::thread([task, nn = app.nn.get(), tok = &app.tok, emb = &app.emb] {
        task(nn, tok, emb);
        ui.workerRunning = false;
    }).detach();
}

void ShutDown(App& app) {
    // Training polls the flag between steps and an evaluation between
    // samples, so this waits one step or one sample at most.
    if (ui.workerRunning) ui.stop = true;
    WaitForWorkerThread();
    app.nn.reset();
}
