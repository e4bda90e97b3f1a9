/*
 * Checks the parts of a node that the canvas and the graph conversion build on: where its ports
 * lie, which ports it has, where its size comes from and which colour its border gets. Ports and
 * fixed sizes are derived values, so the tests change a branch count or a setting first and then
 * call UpdatePorts or TakeFixedSize to bring the node up to date.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "editor/view/canvas.h"
#include "shell/app_state.h"

using namespace NodeEditor;

namespace {

std::vector<std::string> Names(const std::vector<Port>& ports) {
    std::vector<std::string> names;
    for (const Port& p : ports) names.push_back(p.name);
    return names;
}

TEST(GraphModel, PortGeometry) {
    Node splitter(0, "Splitter", NodeType::Splitter);
    const ImVec2 origin(0, 0);
    struct Case {
        int port;
        bool isInput;
        float x, y;
    };
    // Ports are 22 apart, starting 30 below the node's top: port 2 is at 30 + 2 * 22 = 74 and port
    // 4 at 118. Inputs sit at x = -6, outputs at x = 186.
    for (const Case& c :
         {Case{0, true, -6, 30}, Case{2, true, -6, 74}, Case{0, false, 186, 30}, Case{4, false, 186, 118}}) {
        const ImVec2 p = splitter.GetPortScreenPos(c.port, c.isInput, origin, origin);
        EXPECT_EQ(p.x, c.x) << c.port << (c.isInput ? " in" : " out");
        EXPECT_EQ(p.y, c.y) << c.port << (c.isInput ? " in" : " out");
    }
    splitter.pos = ImVec2(10, 20);
    // Node position, port offset and both vectors add up without scaling; port 1 has the offset 30
    // + 22 = 52, which gives the point (291, 279).
    const ImVec2 p = splitter.GetPortScreenPos(1, false, ImVec2(100, 200), ImVec2(-5, 7));
    EXPECT_EQ(p.x, 10 + 186 + 100 - 5);
    EXPECT_EQ(p.y, 20 + 52 + 200 + 7);
}

TEST(GraphModel, PortsFollowTypeAndBranchCount) {
    Node splitter(0, "Splitter", NodeType::Splitter), merger(1, "Merger", NodeType::Merger);
    splitter.branchCount = merger.branchCount = 3;
    splitter.UpdatePorts();
    merger.UpdatePorts();
    EXPECT_EQ(Names(splitter.inputs), (std::vector<std::string>{"In"}));
    EXPECT_EQ(Names(splitter.outputs), (std::vector<std::string>{"Br 0", "Br 1", "Br 2"}));
    EXPECT_EQ(Names(merger.inputs), (std::vector<std::string>{"Br 0", "Br 1", "Br 2"}));
    EXPECT_EQ(Names(merger.outputs), (std::vector<std::string>{"Out"}));
    // With no branches a merger has no inputs at all, not one left over from the earlier three.
    merger.branchCount = 0;
    merger.UpdatePorts();
    EXPECT_TRUE(merger.inputs.empty());
}

TEST(GraphModel, FixedSizesComeFromTheSettings) {
    Node hidden(0, "Hidden", NodeType::Hidden), output(1, "Output", NodeType::Output),
        input(2, "Input", NodeType::Input);
    EXPECT_FALSE(hidden.isSizeFixed);
    EXPECT_TRUE(output.isSizeFixed);
    // Both nodes start from the same wrong size, so the checks show that only the output's is
    // replaced.
    hidden.layerSize = output.layerSize = 7;
    Settings settings;
    for (Node* n : {&hidden, &output, &input}) {
        n->UpdatePorts();
        n->TakeFixedSize(settings);
    }
    EXPECT_EQ(hidden.layerSize, 7);
    EXPECT_EQ(output.layerSize, settings.UI_VOCAB);
    EXPECT_EQ(input.layerSize, settings.UI_CONTEXT * settings.UI_EMBED);

    // Settings whose product exceeds 32 bits give the largest size, not a wrapped one.
    settings.UI_CONTEXT = settings.UI_EMBED = 65536;
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits.
    input.UpdatePorts();
    input.TakeFixedSize(settings);
    EXPECT_EQ(input.layerSize, INT32_MAX);
}

// The selection has a line of its own (see the canvas's marks), so the
// border keeps the type's colour.
TEST(GraphModel, EachTypeHasItsBorderColour) {
    EXPECT_EQ(GetNodeColor(NodeType::Input), IM_COL32(80, 200, 120, 255));
    EXPECT_EQ(GetNodeColor(NodeType::Hidden), IM_COL32(80, 140, 220, 255));
    EXPECT_EQ(GetNodeColor(NodeType::Output), IM_COL32(220, 80, 80, 255));
    EXPECT_EQ(GetNodeColor(NodeType::Splitter), IM_COL32(220, 180, 50, 255));
    EXPECT_EQ(GetNodeColor(NodeType::Merger), IM_COL32(180, 80, 220, 255));
    // A value outside the five types gets grey.
    EXPECT_EQ(GetNodeColor(static_cast<NodeType>(9)), IM_COL32(120, 120, 120, 255));
}

}  // namespace
