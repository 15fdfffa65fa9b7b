// What one clinician left in the page's stores is gone for the next: sign-out (or a refused
// session) ends the user's scope, and every store made by the factory goes back to how it was made.
import { describe, expect, it } from "vitest";
import { endUserScope } from "../../src/state/userScope";
import { useTeamUiStore } from "../../src/state/stores";
import { useTeachReviewStore } from "../../src/teach/teachReviewStore";
import { useRecentsStore } from "../../src/workspace/workspaceApi";
import { runClinicalWrite, writeInFlight } from "../../src/ui/clinicalWrite";

describe("the end of a user's scope", () => {
  it.each(["sign-out", "expired"] as const)("leaves the next clinician none of the last one's drafts, removed chats or teach trace (%s)", async (why) => {
    useTeamUiStore.getState().setDraft("teammate:b1", "Start warfarin 5 mg for Mrs A");
    useTeamUiStore.setState({ railExpanded: false });
    useRecentsStore.getState().show(["s1"], "Removed", false);
    useRecentsStore.setState({ removed: [{ id: "s1", title: "Mrs A — INR review" }] });
    useTeachReviewStore.getState().remember("r1", { name: "Order an INR", url: "https://ehr.example/patients/1" } as never);
    useTeachReviewStore.getState().setUpload({ kind: "failed", recordingId: "r1", message: "Could not send." } as never, { recording_id: "r1", steps: ["typed: Mrs A"] });

    await endUserScope(why);

    expect(useTeamUiStore.getState().drafts).toEqual({});
    // The rail's layout is this computer's, not the clinician's.
    expect(useTeamUiStore.getState().railExpanded).toBe(false);
    expect(useRecentsStore.getState().removed).toEqual([]);
    expect(useRecentsStore.getState().notice).toBeNull();
    expect(useTeachReviewStore.getState().trace).toBeNull();
    expect(useTeachReviewStore.getState().contexts).toEqual({});
    expect(useTeachReviewStore.getState().upload).toEqual({ kind: "idle" });
  });

  it("does not let the last clinician's hung write refuse the next one's, nor free it when it ends", async () => {
    let finishOld!: () => void;
    const old = runClinicalWrite("note:c1", () => new Promise<void>((r) => (finishOld = r)));
    expect(writeInFlight("note:c1")).toBe(true);

    await endUserScope("sign-out");
    expect(writeInFlight("note:c1")).toBe(false);

    let finishNew!: () => void;
    const next = runClinicalWrite("note:c1", () => new Promise<void>((r) => (finishNew = r)));
    expect(writeInFlight("note:c1")).toBe(true);
    finishOld();
    await old;
    // The old run's end does not let go of the new clinician's write.
    expect(writeInFlight("note:c1")).toBe(true);
    expect((await runClinicalWrite("note:c1", async () => "second")).status).toBe("refused");
    finishNew();
    expect((await next).status).toBe("done");
  });
});
