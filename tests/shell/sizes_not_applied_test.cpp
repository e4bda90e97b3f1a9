// Sizes that the network does not have yet: a size field or a node edited
// but not applied says so on the node and in the Training tab until "Apply"
// rebuilds the network, and START refuses samples whose token ids the
// vocabulary in use cuts off, with the numbers.

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "editor/view/canvas.h"
#include "editor/view/palette.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace {

// Edits sizes through the shared `ui` state, draws frames, and checks two results: the text that
// Frame() returns and the coloured vertices left in the Graph window's draw list. The vertex
// helpers draw nothing themselves, so a Frame() has to come between an edit and a look at the
// canvas. Setting a value in `ui` or on a node is the edit, and Apply() rebuilds the network from
// it through the file menu. State carries over from one table row to the next, and the second
// test's rows depend on their order.
class SizesNotAppliedTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        ClickInfoTab("Training");
    }

    // Whether the last frame drew the canvas's note under the node.
    static bool NoteUnder(const NodeEditor::Node& n) {
        ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
        bool under = false;
        for (const ImDrawVert& v : graph->DrawList->VtxBuffer)
            if (v.col == kNotAppliedText) under |= AtNodeFoot(n, v.pos);
        return under;
    }
    // Counts vertices, not notes, so a single note adds many. Compare the result with zero only.
    static int NotesDrawn() {
        ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
        return static_cast<int>(std::count_if(graph->DrawList->VtxBuffer.begin(), graph->DrawList->VtxBuffer.end(),
                                              [](const ImDrawVert& v) { return v.col == kNotAppliedText; }));
    }
    // The box starts at the node's bottom edge, reaches 30 canvas units below it and is twice the
    // node's width, as a note may be wider than its node. A 200 by 100 node with its corner at
    // (10, 20) and zoom 0.5 accepts x from 9 to 210 and y from 70 to 85.
    static bool AtNodeFoot(const NodeEditor::Node& n, const ImVec2& p) {
        const float z = ui.architecture.canvas.zoom;
        const ImVec2 corner = NodeEditor::NodeScreenPos(n, CanvasCorner(), ui.architecture.canvas.pan, z);
        return p.x >= corner.x - 1 && p.x <= corner.x + n.size.x * z * 2 && p.y >= corner.y + n.size.y * z &&
               p.y <= corner.y + (n.size.y + 30) * z;
    }
    // Where the canvas's background begins.
    static ImVec2 CanvasCorner() {
        // Starts far outside the screen so that the first background vertex replaces it. If no
        // background was drawn the corner stays there, and no drawn vertex can then count as a
        // note.
        ImVec2 corner(1e9f, 1e9f);
        for (const ImDrawVert& v : UiDriver::Child("Main", "Graph")->DrawList->VtxBuffer)
            if (v.col == kCanvasBackground) corner = ImVec2(std::min(corner.x, v.pos.x), std::min(corner.y, v.pos.y));
        return corner;
    }

    void Apply() {
        testing::internal::CaptureStdout();
        ClickFileMenuItem(*driver, *app, "Apply & Save Arch");
        testing::internal::GetCapturedStdout();
        ClickInfoTab("Training");
    }

    // Returns the first match by reference, so that a caller can edit the node in place. The graph
    // must hold a node of the type, since the result of the search is dereferenced unchecked.
    static NodeEditor::Node& NodeOfType(NodeEditor::NodeType type) {
        return *std::find_if(ui.architecture.graph.nodes.begin(), ui.architecture.graph.nodes.end(),
                             [type](const NodeEditor::Node& n) { return n.type == type; });
    }
};

TEST_F(SizesNotAppliedTest, AnEditThatTheNetworkLacksSaysSoOnTheNodeAndInTheTrainingTabUntilApplied) {
    using NodeEditor::NodeType;
    struct Edit {
        const char* name;
        std::function<void()> make;
        NodeType marked;
        std::string line;
    };
    // The expected lines are built before the first edit. Halving the context turns the product of
    // 128 into 64, while the network keeps its 128 inputs until Apply().
    const Edit edits[] = {
        {"context", [] { ui.settings.UI_CONTEXT = kSmallContext / 2; }, NodeType::Input,
         "Context Size × Embedding Dim = 64 not applied: Apply to rebuild (the network's input has 128)"},
        {"vocabulary", [] { ui.settings.UI_VOCAB = 320; }, NodeType::Output,
         "Vocab Size 320 not applied: Apply to rebuild (the network has 300 outputs)"},
        {"neurons", [] { NodeOfType(NodeType::Hidden).layerSize = 64; }, NodeType::Hidden,
         NodeEditor::NodeName(NodeOfType(NodeType::Hidden)) + " size 64 not applied: Apply to rebuild"},
    };
    for (const Edit& e : edits) {
        std::string text = Frame();
        EXPECT_FALSE(Shows(text, NodeEditor::kNotApplied)) << e.name;
        EXPECT_EQ(NotesDrawn(), 0) << e.name;

        e.make();
        Frame();  // the size refresh runs in the Training tab
        text = Frame();
        EXPECT_TRUE(Shows(text, e.line)) << e.name;
        // Nodes that were not edited are checked too, and must carry no note. The match is by
        // type, so the graph may have just one node of the marked type.
        for (const NodeEditor::Node& n : ui.architecture.graph.nodes)
            EXPECT_EQ(NoteUnder(n), n.type == e.marked) << e.name << ": " << NodeEditor::NodeName(n);

        Apply();
        text = Frame();
        EXPECT_FALSE(Shows(text, NodeEditor::kNotApplied)) << e.name << " after Apply";
        EXPECT_EQ(NotesDrawn(), 0) << e.name << " after Apply";
    }
}

TEST_F(SizesNotAppliedTest, StartRefusesSamplesWhoseIdsTheVocabularyInUseCutsOffAndSaysWhichAndWhatIsNeeded) {
    ParseDatasetText(kSmallDataset);
    ClickInfoTab("Training");
    // A vocabulary that holds about half the ids the samples use.
    int largestId = 0;
    for (const TrainingSample& s : ui.dataset.parsedSamples)
        for (const std::string& text : {s.userText, s.aiText})
            for (int id : tok->textToTokens(text)) largestId = std::max(largestId, id);
    // Ids from 0 to kSmallVocabulary - 1 fit. With a largest id of 259 this gives 130, so 129 fits
    // and 130 is the first that is cut off.
    const int kSmallVocabulary = largestId / 2 + 1;
    int highest = -1, lowest = 1 << 30, cutSamples = 0;
    for (const TrainingSample& s : ui.dataset.parsedSamples) {
        bool cut = false;
        for (const std::string& text : {s.userText, s.aiText})
            for (int id : tok->textToTokens(text))
                if (id >= kSmallVocabulary) {
                    cut = true;
                    highest = std::max(highest, id);
                    lowest = std::min(lowest, id);
                }
        // Adds one per sample, however many of its ids are too large, because the message counts
        // samples.
        cutSamples += cut;
    }
    ASSERT_GT(cutSamples, 0) << "the samples need ids beyond " << kSmallVocabulary;
    const std::string numbers = std::to_string(cutSamples) + " of 3 samples hold token ids from " +
                                std::to_string(lowest) + " to " + std::to_string(highest) + ", beyond ";
    const std::string needed =
        ". Training needs a Vocab Size of at least " + std::to_string(highest + 1) + ", applied.";
    struct Case {
        const char* name;
        int vocabulary;
        bool applied;
        std::string by;
    };
    // The smaller of the typed size and the network's outputs sets the limit, and the message
    // names the one responsible. The third row types 300 over the small network that the second
    // row applied, so it has to come after it.
    const Case cases[] = {
        {"typed", kSmallVocabulary, false, "Vocab Size " + std::to_string(kSmallVocabulary)},
        {"applied", kSmallVocabulary, true, "Vocab Size " + std::to_string(kSmallVocabulary)},
        {"raised but not applied", 300, false, "the network's " + std::to_string(kSmallVocabulary) + " outputs"},
    };
    for (const Case& c : cases) {
        ui.settings.UI_VOCAB = c.vocabulary;
        Frame();
        if (c.applied) Apply();
        ClickInTab("Training", "▶ START TRAINING");
        EXPECT_FALSE(ui.trainer.Training()) << c.name;
        const std::string text = Frame();
        const std::string refusal = "Not started: " + numbers + c.by + needed;
        EXPECT_TRUE(Shows(text, refusal)) << c.name;
        // Cuts the text at the end of the row that holds "Epoch: ", so the same refusal further
        // down in the Training tab cannot satisfy this check.
        EXPECT_TRUE(Shows(text.substr(0, text.find('\n', text.find("Epoch: "))), refusal))
            << c.name << ": the status line says it too";
    }
    // The last row left 300 typed but not applied. Applying it now gives the network enough
    // outputs for START to accept the same samples.
    Apply();
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_TRUE(ui.trainer.Training()) << "the applied vocabulary holds every id";
    EXPECT_FALSE(Shows(Frame(), "Not started: "));
    ui.trainer.RequestStop();
    FramesUntilIdle();
}

}  // namespace
