// What the studio shows of the network itself: the cost figures beside the
// architecture report, and the layers' activity on the graph's nodes.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/activity_panel.h"
#include "shell/architecture_panel.h"
#include "shell/worker.h"
#include "tests/shell/studio_fixture.h"

namespace {

class NetworkFiguresTest : public StudioTest {
protected:
    std::string GraphTotalLine() const {
        const int64_t total = NodeEditor::TotalParameters(ui.architecture.graphCheck.layers);
        return "Graph as edited: " + std::to_string(total) + " parameters, " + NodeEditor::CostText(total);
    }
    void ClickActivityToggle() {
        ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
        driver->Click(*app, graph, UiDriver::Id(graph->ID, "Activity"));
    }
};

// The report stays as it was; the totals follow the graph at once, the step
// time is measured once per network built, on a thread of its own.
TEST_F(NetworkFiguresTest, TheArchitectureTabGivesTheCostBesideTheReport) {
    std::string text = Frame();
    EXPECT_TRUE(Shows(text, GraphTotalLine())) << text;
    EXPECT_TRUE(Shows(text, "Weight buffer: ")) << text;
    EXPECT_TRUE(Shows(text, "that the device allows a storage buffer; its largest layer takes ")) << text;
    EXPECT_TRUE(Shows(text, "One training step of the applied network: being measured")) << text;
    EXPECT_EQ(ui.architecture.text.find("Graph as edited"), std::string::npos);

    StartStepTimingIfDue(*app);
    ui.stepTimer.Wait();
    text = Frame();
    EXPECT_TRUE(Shows(text, "ms on this device (the median of 5 steps at learning rate 0 on a 16-token window)"))
        << text;
    StartStepTimingIfDue(*app);
    EXPECT_FALSE(ui.stepTimer.Measuring()) << "measured once per network";

    const std::string before = GraphTotalLine();
    ui.architecture.graph.nodes[1].layerSize += 5;
    text = Frame();
    EXPECT_NE(GraphTotalLine(), before);
    EXPECT_TRUE(Shows(text, GraphTotalLine())) << text;

    ApplyAndSaveArchitecture(*app);
    EXPECT_TRUE(Shows(Frame(), "One training step of the applied network: being measured"));
}

class FullSizeFiguresTest : public NetworkFiguresTest {
protected:
    void SetUp() override { Start(512, 128); }
};

// A hidden layer of 1024 at context 512 needs twice lavapipe's storage range
// of 128 MiB: it is bound through ranges of whole rows.
TEST_F(FullSizeFiguresTest, TheWeightBufferLineSaysHowALayerBeyondOneRangeIsBound) {
    ui.architecture.graph.nodes[1].layerSize = 1024;
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text,
                      "its largest layer takes 256.0 MiB (200.0%), bound through 3 ranges of whole rows, a "
                      "dispatch each"))
        << text;
    EXPECT_FALSE(Shows(text, "this device cannot build it")) << text;
}

// A chat reply leaves the values of its last pass on the nodes of their
// layers: the hidden layer's as they are, the output's largest first with
// their words; none once the toggle is off, the graph no longer gives the
// network, or the network was rebuilt.
TEST_F(NetworkFiguresTest, AReplyShowsItsLastPassOnTheNodesUntilTurnedOff) {
    EXPECT_TRUE(ShownActivity(*app, ui.trainer.Report()).empty()) << "nothing ran yet";
    SendChatLine("Привет");
    const std::vector<double> hidden = app->nn->lastValues(1);
    const std::vector<double> output = app->nn->lastOutputs();
    std::vector<NodeEditor::NodeActivity> shown = ShownActivity(*app, ui.trainer.Report());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].node, ui.architecture.graphCheck.layerNodes[1]);
    EXPECT_EQ(shown[0].grid, std::vector<float>(hidden.begin(), hidden.end()));
    EXPECT_FALSE(shown[0].hasUpdate) << "a reply changes no parameter";
    EXPECT_EQ(shown[1].node, ui.architecture.graphCheck.layerNodes[2]);
    const auto top = std::max_element(output.begin(), output.end());
    ASSERT_EQ(shown[1].bars.size(), 16u);
    const int topId = static_cast<int>(top - output.begin());
    const std::string word = tok->getWord(topId);
    EXPECT_EQ(shown[1].bars[0].word, word.empty() ? "id " + std::to_string(topId) : word)
        << "an output beyond the vocabulary is named by its id";
    EXPECT_EQ(shown[1].bars[0].probability, static_cast<float>(*top));
    for (size_t k = 1; k < shown[1].bars.size(); ++k)
        EXPECT_LE(shown[1].bars[k].probability, shown[1].bars[k - 1].probability);

    ClickActivityToggle();
    EXPECT_FALSE(ui.architecture.canvas.showActivity);
    EXPECT_FALSE(ui.trainer.NetworkActivityWanted()) << "a training would read it for nothing";
    EXPECT_TRUE(ShownActivity(*app, ui.trainer.Report()).empty());
    ClickActivityToggle();
    EXPECT_TRUE(ui.trainer.NetworkActivityWanted());
    EXPECT_EQ(ShownActivity(*app, ui.trainer.Report()).size(), 2u);

    ui.architecture.graph.nodes[1].layerSize += 5;
    Frame();
    EXPECT_TRUE(ShownActivity(*app, ui.trainer.Report()).empty()) << "the graph is another network now";
    ui.architecture.graph.nodes[1].layerSize -= 5;
    Frame();
    EXPECT_EQ(ShownActivity(*app, ui.trainer.Report()).size(), 2u);
    ApplyAndSaveArchitecture(*app);
    Frame();
    EXPECT_TRUE(ShownActivity(*app, ui.trainer.Report()).empty()) << "the old network's activity";
}

}  // namespace
