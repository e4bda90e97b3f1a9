/*
 * Checks Evaluate and RunEvaluation by working out the same figures a second way, straight from
 * feedForward, over three short dialogues. Two measures are compared: a free run, where the
 * network feeds on its own predictions and the whole reply must match, and a guided run, where
 * each step is given the right tokens so far. Layers must be set before a network is made, since
 * MakeNetwork reads them.
 */
#include <string>
#include <utility>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/evaluation.h"

namespace {

class EvaluationTest : public TinyNetworkTest {
protected:
    void SetUp() override {
        TinyNetworkTest::SetUp();
        UseLearningNetwork();
        samples = dialogues;
    }

    // The strict comparison keeps the lowest id among equal outputs: {0.2, 0.7, 0.7} gives 1,
    // where >= would give 2.
    int Argmax(NeuralNetwork& nn, const std::vector<int>& context) {
        const std::vector<double> out = nn.feedForward(PrepInput(layers, context, emb, settings.UI_CONTEXT));
        int best = 0;
        for (int i = 1; i < static_cast<int>(out.size()); ++i)
            if (out[i] > out[best]) best = i;
        return best;
    }

    // The figures computed straight from the network's outputs.
    Evaluation Direct(NeuralNetwork& nn) {
        Evaluation e;
        for (const TrainingSample& s : dialogues) {
            const std::vector<int32_t> user = tok.textToTokens(s.userText);
            const std::vector<int32_t> reply = tok.textToTokens(s.aiText);
            std::vector<int> expected(reply.begin(), reply.end());
            expected.push_back(END_OF_REPLY_ID);

            std::vector<int> context(user.begin(), user.end());
            std::vector<int> generated;
            for (int g = 0; g < settings.MAX_RESPONSE_TOKENS; ++g) {
                const int id = Argmax(nn, context);
                generated.push_back(id);
                // Checked after the push, so that the end marker lands in `generated` and can
                // match the last entry of `expected`. It also uses up one pass of the limit: "как
                // дела?" is 4 tokens and takes 5 passes.
                if (id == END_OF_REPLY_ID || tok.getWord(id).empty()) break;
                AppendToContext(context, id, settings.UI_CONTEXT);
            }
            if (generated == expected) ++e.exact;

            // Starts over from the user's tokens, without what the free run added. The target is
            // appended here, not the prediction, so one wrong step does not spoil the context of
            // the next.
            context.assign(user.begin(), user.end());
            for (int target : expected) {
                if (Argmax(nn, context) == target) ++e.correct;
                AppendToContext(context, target, settings.UI_CONTEXT);
            }
            e.predictions += static_cast<int>(expected.size());
            ++e.samples;
        }
        return e;
    }

    const std::vector<TrainingSample> dialogues = {
        {"Привет", "как дела?"}, {"как дела?", "Привет, как?"}, {"дела", "как"}};
};

TEST_F(EvaluationTest, MatchesADirectComputationAsTrainingProgresses) {
    auto nn = MakeNetwork();
    // The rounds train the same network further: untrained weights first, then 3 epochs, then 40
    // more.
    for (int epochs : {0, 3, 40}) {
        if (epochs > 0) {
            settings.epochs = epochs;
            testing::internal::CaptureStdout();
            Train(*nn);
            testing::internal::GetCapturedStdout();
        }
        testing::internal::CaptureStdout();
        const Evaluation got = Evaluate(Guarded(*nn), layers, tok, emb, dialogues, settings);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the evaluation prints nothing";
        const Evaluation want = Direct(*nn);
        EXPECT_EQ(got.samples, 3) << "after " << epochs << " epochs";
        EXPECT_EQ(got.exact, want.exact) << "after " << epochs << " epochs";
        EXPECT_EQ(got.correct, want.correct) << "after " << epochs << " epochs";
        EXPECT_EQ(got.predictions, want.predictions) << "after " << epochs << " epochs";
        EXPECT_DOUBLE_EQ(got.ExactReplies(), want.exact / 3.0);
        EXPECT_DOUBLE_EQ(got.NextTokenAccuracy(), static_cast<double>(want.correct) / want.predictions);
        if (epochs == 40) {
            EXPECT_EQ(got.exact, 3) << "a trained network replies exactly";
        }
    }
    // A reply cut by the token limit is not exact, even when its words are.
    settings.MAX_RESPONSE_TOKENS = 4;
    // Within 4 passes only "как" and its end marker fit, in 2; the others need 5 and 6.
    EXPECT_EQ(Evaluate(Guarded(*nn), layers, tok, emb, dialogues, settings).exact, 1);
    EXPECT_EQ(Direct(*nn).exact, 1);
}

TEST_F(EvaluationTest, ProgressSeesEachSampleAndCanEndItEarly) {
    auto nn = MakeNetwork();
    std::vector<int> seen;
    // The callback gets the number of samples finished, and false ends the evaluation: 1 < 2 goes
    // on, 2 < 2 stops before the third dialogue.
    const Evaluation partial = Evaluate(Guarded(*nn), layers, tok, emb, dialogues, settings, [&](int done) {
        seen.push_back(done);
        return done < 2;
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(partial.samples, 2);
    EXPECT_EQ(partial.predictions, 5 + 6);  // reply tokens plus the end marker of the first two

    // No samples means 0 of 0, which must come out as 0.0 and not as the NaN of a bare division.
    EXPECT_EQ(Evaluate(Guarded(*nn), layers, tok, emb, {}, settings).ExactReplies(), 0.0);
    EXPECT_EQ(Evaluate(Guarded(*nn), layers, tok, emb, {}, settings).NextTokenAccuracy(), 0.0);
}

// With a held-out share the Evaluate button's run figures each group apart,
// and counts its progress over both.
TEST_F(EvaluationTest, RunEvaluationFiguresTheTrainedAndHeldOutSamplesApart) {
    settings.validationPercent = 34;  // of the three dialogues, the second
    settings.epochs = 40;
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*nn);
    testing::internal::GetCapturedStdout();
    // The network is trained once, with the share at 34. The second round only regroups the
    // samples, so at 0 the untaught dialogue counts with the taught ones.
    for (int32_t percent : {34, 0}) {
        SCOPED_TRACE(percent);
        settings.validationPercent = percent;
        trainer.Start(Activity::Evaluating, TrainingJob{samples, layers, settings},
                      [&] { RunEvaluation(trainer, Guarded(*nn), tok, emb); });
        // The job uses the network on the trainer's thread, so it has to end before the report is
        // read and before the same network is evaluated again below.
        trainer.Wait();
        const TrainerReport r = trainer.Report();
        const std::vector<TrainingSample> trained =
            percent > 0 ? std::vector<TrainingSample>{dialogues[0], dialogues[2]} : dialogues;
        const std::vector<TrainingSample> heldOut =
            percent > 0 ? std::vector<TrainingSample>{dialogues[1]} : std::vector<TrainingSample>{};
        for (const auto& [got, group] : {std::pair{r.evaluation, trained}, std::pair{r.heldOutEvaluation, heldOut}}) {
            const Evaluation want = Evaluate(Guarded(*nn), layers, tok, emb, group, settings);
            EXPECT_EQ(got.samples, static_cast<int>(group.size()));
            EXPECT_EQ(got.exact, want.exact);
            EXPECT_EQ(got.correct, want.correct);
            EXPECT_EQ(got.predictions, want.predictions);
        }
        EXPECT_EQ(r.evaluationDone, 3);
        EXPECT_EQ(r.evaluationTotal, 3);
        if (percent > 0) {
            EXPECT_EQ(r.evaluation.exact, 2) << "the trained dialogues come out";
            EXPECT_EQ(r.heldOutEvaluation.exact, 0) << "the held-out one was never taught";
        }
    }
}

}  // namespace
