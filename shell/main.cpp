#include <cstdio>

#include "Ondari/token/token.h"
#include "shell/app.h"
#include "shell/app_state.h"
#include "shell/chat_panel.h"
#include "shell/close_question.h"
#include "shell/frame.h"
#include "shell/platform.h"
#include "shell/status_notice.h"
#include "shell/vocabulary_panel.h"
#include "shell/worker.h"

int main() {
    // A pipe or a file would otherwise get the console lines only in blocks
    // or at exit; standard error is unbuffered already.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    GLFWwindow* win = OpenStudioWindow();
    if (!win) return 1;
    ShowStartingFrame(win);
    Tokenizer tok(ReadAddedWordsAtStartUp());
    ui.settings = CoveringVocabulary(ui.settings, tok.size());
    Embedder emb(ui.settings.UI_VOCAB, ui.settings.UI_EMBED);
    App app(tok, emb);
    StartUp(app);
    const auto drawFrame = [&app] {
        // Taken before drawing, so that a run that ends meanwhile still gets
        // the frame that shows its end.
        StartStepTimingIfDue(app);
        const bool busy = BackgroundBusy() || ChatsBeingWritten();
        DrawFrame(app);
        // After drawing, so that a notice this frame set counts.
        return FrameActivity{busy, SecondsUntilStatusNoticeEnds()};
    };
    if (RunFrameLoop(win, drawFrame, ReadyToClose) == LoopEnd::WindowDestroyed) ReportWindowDestroyed();
    ShutDown(app);
    CloseStudioWindow();
    return 0;
}
