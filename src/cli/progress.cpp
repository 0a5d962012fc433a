#include "progress.h"

#include "basic.h"
#include "standard_streams.h"
#include "vesk.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A line as long as the terminal is wide would wrap the cursor to the next row, from where a
// carriage return could no longer reach it.
size_t LineRoom()
{
    struct winsize Size;
    const unsigned Columns =
        ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0 ? Size.ws_col : 80;
    return Columns - 1;
}

// Text cut to Room columns, counting one column for each character (a UTF-8 sequence is one,
// and is never cut apart); *Width receives the columns kept.
std::string CutToWidth(const std::string &Text, size_t Room, size_t *Width)
{
    size_t Columns = 0, End = 0;
    while (End < Text.size()) {
        size_t Next = End + 1;
        while (Next < Text.size() && ((unsigned char)Text[Next] & 0xC0) == 0x80)
            Next++;
        if (Columns == Room)
            break;
        Columns++;
        End = Next;
    }
    *Width = Columns;
    return Text.substr(0, End);
}

void WriteError(const std::string &Text)
{
    fwrite(Text.data(), 1, Text.size(), stderr);
}

} // namespace

std::string StringPrintf(const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    char *Text = FormatText(Format, Args);
    va_end(Args);
    std::string Result = Text ? Text : "";
    free(Text);
    return Result;
}

int StderrIsTerminal(void)
{
    return isatty(STDERR_FILENO);
}

double SecondsNow(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string FormatDuration(double Seconds)
{
    const long Total = std::lround(std::max(Seconds, 0.0));
    const long Hours = Total / 3600, Minutes = Total / 60 % 60, Rest = Total % 60;
    return Hours > 0 ? StringPrintf("%ld:%02ld:%02ld", Hours, Minutes, Rest)
                     : StringPrintf("%ld:%02ld", Minutes, Rest);
}

std::string DisplayName(const char *Name, bool IsOutput)
{
    if (IsStandardStream(Name))
        return IsOutput ? "standard output" : "standard input";
    return Name;
}

/* ---- The status line ---- */

StatusLine::StatusLine(Behaviour OnMessage_) : OnMessage(OnMessage_)
{
    KelvoGetMessageHandler(&PreviousHandler, &PreviousContext);
    KelvoSetMessageHandler(Handler, this);
}

StatusLine::~StatusLine()
{
    KelvoSetMessageHandler(PreviousHandler, PreviousContext);
    std::lock_guard<std::mutex> Guard(Lock);
    // A line still open would have the shell's prompt written after it.
    if (!Shown.empty())
        WriteError("\n");
}

void StatusLine::Handler(const char *Text, void *Context)
{
    static_cast<StatusLine *>(Context)->Print(Text);
}

void StatusLine::Erase()
{
    WriteError("\r" + std::string(ShownWidth, ' ') + "\r");
}

void StatusLine::Draw()
{
    WriteError(Shown);
}

void StatusLine::Show(const std::string &Text)
{
    std::lock_guard<std::mutex> Guard(Lock);
    size_t Width;
    std::string Line = CutToWidth(Text, LineRoom(), &Width);
    if (Line.empty())
        Line = " "; // an open line, even without text
    // Blanks over whatever the longer text before left.
    const std::string Padding(ShownWidth > Width ? ShownWidth - Width : 0, ' ');
    if (MidLine) {
        WriteError("\n");
        MidLine = false;
    }
    WriteError("\r" + Line + Padding + std::string(Padding.size(), '\b'));
    Shown = Line;
    ShownWidth = std::max<size_t>(Width, 1);
}

void StatusLine::Finish(const std::string &Text)
{
    std::lock_guard<std::mutex> Guard(Lock);
    size_t Width = 0;
    for (size_t i = 0; i < Text.size(); i++)
        Width += ((unsigned char)Text[i] & 0xC0) != 0x80;
    const std::string Padding(ShownWidth > Width ? ShownWidth - Width : 0, ' ');
    WriteError((MidLine ? "\n" : "\r") + Text + Padding + "\n");
    MidLine = false;
    Shown.clear();
    ShownWidth = 0;
}

void StatusLine::Clear()
{
    std::lock_guard<std::mutex> Guard(Lock);
    if (!Shown.empty())
        Erase();
    Shown.clear();
    ShownWidth = 0;
}

void StatusLine::Print(const char *Text)
{
    std::lock_guard<std::mutex> Guard(Lock);
    const size_t Length = strlen(Text);
    if (Length == 0)
        return;
    if (!Shown.empty() && !MidLine) {
        if (OnMessage == Keep) {
            WriteError("\n");
            Shown.clear();
            ShownWidth = 0;
        } else {
            Erase();
        }
    }
    WriteError(Text);
    MidLine = Text[Length - 1] != '\n';
    if (!MidLine && !Shown.empty())
        Draw();
}

/* ---- One run on a terminal ---- */

TerminalRun::TerminalRun(const RunSettings &Settings)
    : Limit(Settings.Engine.MaxIter),
      Tol(VeskConvergenceTol(&Settings.Engine)),
      Auto(Settings.AutoLambda != 0),
      Hint(DefaultLambdaHint(Settings))
{
}

void TerminalRun::Reading(const char *Name)
{
    PhaseStart = SecondsNow();
    Line.Show("Reading " + DisplayName(Name, false) + "...");
}

void TerminalRun::Read(const char *Name, const ImageObj &Picture)
{
    Line.Finish(StringPrintf("Read %s (%d x %d, %s) in %.1f s.", DisplayName(Name, false).c_str(),
                       Picture.Width, Picture.Height, Picture.NumChannels == 1 ? "gray" : "colour",
                       SecondsNow() - PhaseStart));
}

void TerminalRun::Restoring()
{
    // lambda:auto reports no iteration 0: its time counts from here.
    IterationStart = SecondsNow();
    Line.Show("Planning the restoration...");
}

// The time left comes from the time an iteration took so far and from the rate at which Delta
// fell over the last iterations, which the iteration follows closely until it converges
// (geometric decay); where Delta does not fall, the limit is what is left.
std::string TerminalRun::IterationText(int Iter, float Delta)
{
    if (Auto) // a count over several restorations, whose number is not known in advance
        return StringPrintf("   Iteration %4d (lambda:auto)     Delta %8.5f     %s so far", Iter,
                      (double)Delta, FormatDuration(SecondsNow() - IterationStart).c_str());
    std::string Text = StringPrintf("   Iteration %4d / %d     Delta %8.5f / %.5f", Iter, Limit,
                              (double)Delta, (double)Tol);
    const int Count = std::min(Seen, History);
    if (Iter < 2 || Count < 2)
        return Text;
    const double Elapsed = SecondsNow() - IterationStart;
    const float Oldest = Recent[(Seen - Count) % History];
    double Left = Limit - Iter;
    if (Delta > 0 && Oldest > Delta && Delta > Tol) {
        const double Factor = std::pow((double)Delta / Oldest, 1.0 / (Count - 1));
        Left = std::min(Left, std::ceil(std::log((double)Tol / Delta) / std::log(Factor)));
    } else if (Delta <= Tol) {
        Left = 1;
    }
    return Text + "     " + FormatDuration(Left * Elapsed / Iter) + " left";
}

int TerminalRun::Plot(int State, int Iter, float Delta)
{
    switch (State) {
    case 0:
        // The first report comes when the set-up is done, before the first iteration, with a
        // Delta that is no measurement.
        if (Iter == 0) {
            IterationStart = SecondsNow();
            Seen = 0;
        } else {
            Recent[Seen % History] = Delta;
            Seen++;
        }
        Line.Show(IterationText(Iter, Delta));
        break;
    case 1:
        Line.Finish(StringPrintf("Converged in %d iterations.", Iter));
        break;
    case 2:
        Line.Finish("Maximum number of iterations exceeded.");
        break;
    default:
        break;
    }
    return 1;
}

void TerminalRun::Writing(const char *Name)
{
    PhaseStart = SecondsNow();
    Line.Show("Writing " + DisplayName(Name, true) + "...");
}

void TerminalRun::Written(const char *Name)
{
    Line.Finish(StringPrintf("Wrote %s in %.1f s.", DisplayName(Name, true).c_str(),
                       SecondsNow() - PhaseStart));
    if (!Hint.empty())
        Line.Print(Hint.c_str());
}
