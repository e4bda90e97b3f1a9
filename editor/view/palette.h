#pragma once
// The studio's named colours, for the shell's panels and the editor's canvas
// alike: here, in the lowest folder of the view, so that both reach them.
// Text colours are ImVec4 for the text calls, draw-list colours packed ImU32.

#include <imgui.h>

// Text.
inline const ImVec4 kCyan(0.0f, 1.0f, 1.0f, 1.0f);        // headings
inline const ImVec4 kGreen(0.0f, 1.0f, 0.0f, 1.0f);       // training, loaded, learned
inline const ImVec4 kYellow(1.0f, 1.0f, 0.0f, 1.0f);      // idle
inline const ImVec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);         // failures and warnings of the Training tab and the chats
inline const ImVec4 kOrange(1.0f, 0.5f, 0.0f, 1.0f);      // the recommendations' heading
inline const ImVec4 kAmber(1.0f, 0.8f, 0.0f, 1.0f);       // cautions
inline const ImVec4 kGrey(0.5f, 0.5f, 0.5f, 1.0f);        // how the canvas's properties panel derives a fixed size
inline const ImVec4 kPanelTitle(1.0f, 1.0f, 0.5f, 1.0f);  // the properties panel's node
// Lighter tones: the results of the File menu's actions, and the Architecture tab's lock note.
inline const ImVec4 kLightGreen(0.4f, 1.0f, 0.4f, 1.0f);
inline const ImVec4 kLightRed(1.0f, 0.4f, 0.4f, 1.0f);
inline const ImVec4 kLightOrange(1.0f, 0.7f, 0.3f, 1.0f);
// Chat messages.
inline const ImVec4 kUserBlue(0.5f, 0.8f, 1.0f, 1.0f);
inline const ImVec4 kAiGreen(0.8f, 1.0f, 0.5f, 1.0f);

// Widgets.
inline const ImVec4 kStopRed(0.8f, 0.2f, 0.2f, 1.0f);  // the STOP button

// Canvas marks, each of its own form as well as colour: the dashed frame and
// round badge around the node the check refuses, the dashed frame and
// triangular badge around those that add nothing to the output, and the
// solid line inside a selected node's border. A node's border always has
// its type's colour.
constexpr ImU32 kProblemColor = IM_COL32(255, 60, 60, 255);
constexpr ImU32 kIdleColor = IM_COL32(240, 200, 40, 255);
constexpr ImU32 kNotAppliedText = IM_COL32(255, 180, 80, 255);  // under a node whose size the network lacks
constexpr ImU32 kBadgeSign = IM_COL32(20, 20, 20, 255);         // the "!" on a badge
constexpr ImU32 kSelection = IM_COL32(255, 255, 255, 220);

// The canvas. Node borders by type, ports, texts on the nodes, connections.
constexpr ImU32 kCanvasBackground = IM_COL32(25, 27, 35, 255);
constexpr ImU32 kCanvasGrid = IM_COL32(40, 44, 55, 120);
constexpr ImU32 kHighlight = IM_COL32(255, 255, 100, 255);  // the port under the mouse
constexpr ImU32 kInputNode = IM_COL32(80, 200, 120, 255);
constexpr ImU32 kHiddenNode = IM_COL32(80, 140, 220, 255);
constexpr ImU32 kOutputNode = IM_COL32(220, 80, 80, 255);
constexpr ImU32 kSplitterNode = IM_COL32(220, 180, 50, 255);
constexpr ImU32 kMergerNode = IM_COL32(180, 80, 220, 255);
constexpr ImU32 kUnknownNode = IM_COL32(120, 120, 120, 255);
constexpr ImU32 kNodeBody = IM_COL32(35, 38, 48, 255);
constexpr ImU32 kPort = IM_COL32(180, 180, 180, 255);
constexpr ImU32 kPortRim = IM_COL32(50, 50, 50, 255);
constexpr ImU32 kPortName = IM_COL32(200, 200, 200, 255);
constexpr ImU32 kNodeTitle = IM_COL32(255, 255, 255, 255);
// The size line and its hint are quieter than the title, yet stand out from
// the node's body enough to be read at the smallest start-up zoom.
constexpr ImU32 kNodeSize = IM_COL32(180, 182, 188, 255);
constexpr ImU32 kNodeSizeHint = IM_COL32(150, 154, 166, 255);
constexpr ImU32 kBranchCount = IM_COL32(255, 220, 100, 255);
constexpr ImU32 kLayerLabel = IM_COL32(150, 160, 185, 255);
constexpr ImU32 kConnection = IM_COL32(160, 160, 160, 150);
constexpr ImU32 kConnectionUnderMouse = IM_COL32(255, 255, 100, 230);
constexpr ImU32 kConnectionBeingDragged = IM_COL32(255, 255, 100, 180);
// The activity panel below a node: the diverging map of the values (-1, 0,
// +1), the probability bars, the panel and its texts.
constexpr ImU32 kActivityNegative = IM_COL32(70, 130, 255, 255);
constexpr ImU32 kActivityZero = IM_COL32(48, 52, 64, 255);
constexpr ImU32 kActivityPositive = IM_COL32(255, 120, 60, 255);
constexpr ImU32 kActivityBar = IM_COL32(220, 90, 90, 255);
constexpr ImU32 kActivityPanel = IM_COL32(30, 32, 41, 235);
constexpr ImU32 kActivityText = IM_COL32(190, 190, 200, 255);
constexpr ImU32 kCostText = IM_COL32(130, 175, 210, 255);
constexpr ImU32 kStartingText = IM_COL32(200, 200, 200, 255);  // the window's first frame, before the network
