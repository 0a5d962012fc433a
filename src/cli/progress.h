// What kelvo shows on a terminal while it works: one status line, rewritten in place (the phase
// of a run, its iterations, the state of a batch), with the messages printed around it. Used only
// when stderr is a terminal; otherwise kelvo prints what it always printed.
#ifndef KELVO_PROGRESS_H
#define KELVO_PROGRESS_H

#include "messages.h"
#include "restore_picture.h"

#include <chrono>
#include <mutex>
#include <string>

// The text printf would print (at any length; empty when there is no memory for it).
std::string StringPrintf(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// 1 when stderr is a terminal.
int StderrIsTerminal(void);

// A duration as "m:ss", or "h:mm:ss" from an hour on, rounded to the second.
std::string FormatDuration(double Seconds);

// Seconds on a steady clock since an arbitrary start.
double SecondsNow(void);

// The status line at the bottom of stderr, a terminal. Any thread may use it. While it lives it
// is the library's message handler, so that no message is written into the line: a message ends
// the line first, keeping it on the screen (Keep) or taking it away to show it again below the
// message (Transient).
class StatusLine {
public:
    enum Behaviour { Keep, Transient };
    explicit StatusLine(Behaviour OnMessage);
    ~StatusLine();
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;

    // Shows Text, one line cut to the terminal's width, in place of what the line showed.
    void Show(const std::string &Text);
    // Writes Text in place of the line and ends it there, so that it stays; the next Show starts
    // a line below it.
    void Finish(const std::string &Text);
    // Takes the line away.
    void Clear();
    // Writes Text (whole lines, or a piece of one) above the line.
    void Print(const char *Text);

private:
    static void Handler(const char *Text, void *Context);
    void Erase();
    void Draw();

    std::mutex Lock;
    const Behaviour OnMessage;
    std::string Shown;     // what the line shows, empty when no line is open
    size_t ShownWidth = 0; // the columns it takes on the screen
    bool MidLine = false;  // printed text ended inside a line
    KelvoMessageHandler PreviousHandler;
    void *PreviousContext;
};

// One run on a terminal: "Reading NAME..." until the picture is in, then "Read NAME (W x H,
// colour) in T s."; "Planning the restoration..." until the first iteration; the iterations
// out of the limit with Delta against the tolerance and the time left; "Writing NAME..." until
// the file is complete, then "Wrote NAME in T s.", and below it DefaultLambdaHint's line.
class TerminalRun : public RunObserver {
public:
    explicit TerminalRun(const RunSettings &Settings);
    void Reading(const char *Name) override;
    void Read(const char *Name, const ImageObj &Picture) override;
    void Restoring() override;
    int Plot(int State, int Iter, float Delta) override;
    void Writing(const char *Name) override;
    void Written(const char *Name) override;

private:
    std::string IterationText(int Iter, float Delta);

    StatusLine Line{StatusLine::Keep};
    const int Limit;
    const float Tol;
    const bool Auto;
    const std::string Hint;
    double PhaseStart = 0, IterationStart = 0;
    // The last iterations' Delta, for the rate at which it falls.
    static constexpr int History = 6;
    float Recent[History] = {};
    int Seen = 0;
};

// How a file argument is named on the screen: "-" as the standard stream it stands for.
std::string DisplayName(const char *Name, bool IsOutput);

#endif
