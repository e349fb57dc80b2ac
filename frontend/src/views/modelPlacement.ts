// Where the transcription model file goes when this build cannot download it. The core's model
// inventory names the folder and the file ("whisper_model_placement", null when the build can
// download it); the pages then say so in a sentence instead of offering a download that can
// only fail. It concerns the Hinglish whisper model, the one meetings and local dictation share.

export interface ModelPlacement {
  folder: string;
  fileName: string;
  // A file of that name is there, but cut short or not a whisper model (the core reads it).
  unusable: boolean;
}

// The inventory key of the model that is placed by hand.
export const PLACED_MODEL_KEY = 'oriserve';

export function readModelPlacement(inventory: unknown): ModelPlacement | null {
  const raw = (inventory as { whisper_model_placement?: unknown } | null)?.whisper_model_placement;
  if (!raw || typeof raw !== 'object') return null;
  const { folder, file_name: fileName, unusable } = raw as { folder?: unknown; file_name?: unknown; unusable?: unknown };
  if (typeof folder !== 'string' || typeof fileName !== 'string' || folder === '' || fileName === '') return null;
  return { folder, fileName, unusable: unusable === true };
}

// The placement for the model of `key`: only the whisper model is placed by hand.
export function placementFor(key: string | null | undefined, inventory: unknown): ModelPlacement | null {
  return key === PLACED_MODEL_KEY ? readModelPlacement(inventory) : null;
}

export function placementSentence(placement: ModelPlacement, modelName?: string | null): string {
  if (placement.unusable) {
    return (
      `The folder ${placement.folder} holds ${placement.fileName}, but the file there is incomplete or not a whisper model. ` +
      `Put the complete ${modelName || 'transcription model'} file there under that name and Tolvane will use it.`
    );
  }
  return (
    `This build of Tolvane has no download address for ${modelName || 'the transcription model'}, ` +
    `so put the file ${placement.fileName} in the folder ${placement.folder} and Tolvane will use it from there.`
  );
}
