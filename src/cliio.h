// Command-line support: the planar float image object, name:value argument splitting, the
// program's own number reader, and the text matrix reader.
#ifndef KELVO_CLIIO_H
#define KELVO_CLIIO_H

// Planar single-precision image: NumChannels planes of Width x Height values; column x, row y,
// channel c at Data[x + Width * (y + Height * c)]. The object owns Data (free()); copies share it.
typedef struct {
    float *Data;
    int Width;
    int Height;
    int NumChannels;
} ImageObj;

// The empty image: null Data, all counts 0.
extern const ImageObj NullImage;

// Allocates an uninitialised buffer of Width * Height * NumChannels floats and sets all four
// fields. 1 on success; 0 on a null Image or a failed allocation (then Image is empty, no message).
int AllocImageObj(ImageObj *Image, int Width, int Height, int NumChannels);
// Releases Image.Data if not null.
void FreeImageObj(ImageObj Image);
// Reads FileName as planar RGB; NumChannels becomes 1 when the three planes are equal, else 3.
// 1 on success; 0 on failure (Image empty, reason printed by the image reader).
int ReadImageObj(ImageObj *Image, const char *FileName);
// Reads FileName as one plane of luma. 1 on success, 0 on failure (Image empty).
int ReadImageObjGrayscale(ImageObj *Image, const char *FileName);
// Writes Image (1, 3 or 4 channels) to FileName; type by extension. 1 on success, 0 on failure.
int WriteImageObj(ImageObj Image, const char *FileName, int JpegQuality);
// 1 if the three planes of Width x Height values starting at Data are equal pixel by pixel.
int IsGrayscale(const float *Data, int Width, int Height);

// Splits one name:value parameter starting at Argv[ArgIndex] + CharIndex; the value may also
// stand in the following arguments. Returns the index of the last argument used.
int CliParseArglist(const char **Param, const char **Value, char *ParamBuf, int ParamBufCapacity,
                    int ArgIndex, const char *Start, int Argc, const char *Argv[],
                    const char *Delimiters);
// Copies the leading run of non-delimiter characters (at most Capacity) into Token and returns
// the run's full length.
int GetStrToken(char *Token, const char *Start, int Capacity, const char *Delimiters);
// Reads the whole of Value as a number into *Result. 1 on success; 0 with a message otherwise.
int CliGetNum(float *Result, const char *Value, const char *Param);
// Reads a number at the start of String; returns the characters consumed, 0 when none was read
// (then *Result is untouched).
int ParseDouble(double *Result, const char *String);

// Reads a one-channel matrix from an image file (gray values 0 to 1, then passed to PostRead when
// given) or from a text file (taken as written). 1 on success, 0 on failure (Matrix empty).
int ReadMatrixFromFile(ImageObj *Matrix, const char *FileName, int (*PostRead)(ImageObj *));
int ReadMatrixFromTextFile(ImageObj *Matrix, const char *FileName);

#endif
